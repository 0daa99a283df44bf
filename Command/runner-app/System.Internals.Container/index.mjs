// The container application: every script context's start imports it as the global Container,
// a class that applications of type "C" may extend.
export class Container extends App {}
