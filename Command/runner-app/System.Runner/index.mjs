// The runner application of kestrova.command: with "app" it instantiates the application of that
// name with the runner's own arguments and resolves with its result; a worker's runner (with
// "apprunner") has nothing to run itself and resolves at once.
export class Runner extends App {
  async run() {
    if (this.args.apprunner !== undefined) return '';
    const name = this.args.app;
    if (typeof name !== 'string' || name === '')
      throw new Error('No application to run: give its name with "-app <APP FULL NAME>".');
    if (!/^[A-Za-z_$][\w$]*(\.[A-Za-z_$][\w$]*)*$/.test(name))
      throw new Error(`"${name}" is no application name.`);
    let module;
    try {
      module = await import('kestrova:' + name);
    } catch (e) {
      throw new Error(`The application ${name} cannot be loaded: ${e?.message ?? e}`);
    }
    const cls = module[name.substring(name.lastIndexOf('.') + 1)];
    if (typeof cls !== 'function') throw new Error(`The application ${name} exports no class of its name.`);
    const instance = new cls(this.args);
    return await instance.run();
  }
}
