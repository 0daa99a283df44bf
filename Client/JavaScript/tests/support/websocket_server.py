"""A WebSocket server of Python's websockets package for the tests of the WebSocket client.

    websocket_server.py PORT [CERTIFICATE KEY]

Listens on 127.0.0.1 (PORT 0: a port of the system's choice), over TLS when a certificate and its
key are given, prints "listening PORT" and serves until it is stopped. What it sees goes to
standard output, a line each; the request path chooses what a connection does:

    /missing...  answered 404 instead of the upgrade
    /ping...     pings "abc", then an empty ping, each awaiting its pong; then echoes
    /close...    closes at once and tells the close code the client sent back
    /threads...  pings 40 times, 30 ms apart, while it takes the client's messages ("WRITER:N:..."
                 numbered from 0 per writer), then closes and tells what it got
    otherwise    echoes every message as it came (text as text, bytes as bytes)

Every request is told as "request PATH host=HOST agent=AGENT".
"""

import asyncio
import http
import ssl
import sys

import websockets


def say(line):
    print(line, flush=True)


async def process_request(path, headers):
    say(f"request {path} host={headers.get('Host')} agent={headers.get('User-Agent')}")
    if path.startswith("/missing"):
        return http.HTTPStatus.NOT_FOUND, [], b"No WebSocket here\n"
    return None


async def await_pong(ws, payload, name):
    waiter = await ws.ping(payload)
    try:
        await asyncio.wait_for(waiter, 5)
        say(f"pong {name}")
    except asyncio.TimeoutError:
        say(f"no pong {name}")


async def echo(ws):
    async for message in ws:
        say(f"message {len(message)}")
        await ws.send(message)


async def threads(ws):
    got = {}
    ordered = True

    async def take():
        nonlocal ordered
        try:
            async for message in ws:
                # "<writer>:<n>:<filler>" from each writer, numbered from 0 in its order
                writer, n = message.split(":")[:2]
                if int(n) != got.get(writer, 0):
                    ordered = False
                got[writer] = int(n) + 1
        except websockets.ConnectionClosed:
            pass  # a close without a status code does not count as a normal one here

    taker = asyncio.ensure_future(take())
    pongs = 0
    for i in range(40):
        waiter = await ws.ping(f"p{i}".encode())
        try:
            await asyncio.wait_for(waiter, 5)
            pongs += 1
        except asyncio.TimeoutError:
            pass
        await asyncio.sleep(0.03)
    await ws.close()
    await taker
    counts = ",".join(f"{w}={n}" for w, n in sorted(got.items()))
    say(f"threads pongs={pongs} ordered={ordered} {counts}")


async def handler(ws, path):
    try:
        if path.startswith("/ping"):
            await await_pong(ws, b"abc", "abc")
            await await_pong(ws, b"", "empty")
            await echo(ws)
        elif path.startswith("/close"):
            await ws.close()
            say(f"closed {ws.close_code}")
        elif path.startswith("/threads"):
            await threads(ws)
        else:
            await echo(ws)
    except websockets.ConnectionClosed:
        pass
    say(f"ended {ws.close_code}")


async def main():
    port = int(sys.argv[1])
    context = None
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    async with websockets.serve(handler, "127.0.0.1", port, ssl=context, process_request=process_request,
                                ping_interval=None, max_size=None, compression=None) as server:
        say(f"listening {server.sockets[0].getsockname()[1]}")
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
