// An example application: greets its "who" argument ("world" when it is not given).
export class Hello extends App {
  async run() {
    const who = this.args.who;
    return 'hello ' + (who === undefined || who === null || who === true ? 'world' : who);
  }
}
