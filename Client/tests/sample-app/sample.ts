// A sample application as an application developer writes one: the tasks of a project, a new task
// with a zipped note as its document, and what the script API around them gives, as one summary.
// Its arguments: "project" (a project's title), "minQty" (the least quantity of the tasks listed)
// and "title" (the new task's title).
import { SampleTask } from "class:SampleTask";
import { SampleProject } from "class:SampleProject";

// The form of a task. Headless runs (kestrova.command) make View an empty class, so the form keeps
// its attributes itself and calls no member of View.
class TaskForm extends View {
  readonly fields: Attributes;
  constructor(task: SampleTask) {
    super();
    this.fields = new Attributes([
      new Attribute({ name: "title", label: "Title", value: task.title }),
      new Attribute({ name: "qty", label: "Quantity", value: task.qty }),
      new AttributeSpace({}),
      new AttributeButton({ name: "open", caption: "Open" }),
    ]);
  }
}

interface Summary {
  project: string;
  listed: { title: string; qty: number }[];
  created: { title: string; qty: number; isNew: boolean; stored: number };
  document: { name: string; ext: string; entries: string[]; note: string; sameSize: boolean };
  ticks: number;
  stored: string;
  caption: string;
  form: { length: number; title: string; qty: number; kinds: number[] };
}

export class Sample extends App {
  async run(): Promise<Summary> {
    const args = Environment.args;
    const project: string = String(args.project);
    const minQty: number = Number(args.minQty);
    const title: string = String(args.title);

    // The project's tasks with at least minQty, last title first.
    const listed = SampleTask.where(SampleTask.qty, WhereOperator.GreaterThanOrEqual, minQty)
      .join(SampleProject)
      .on(SampleTask.projectCode, SampleProject.code)
      .and.where(SampleProject.title, WhereOperator.Equal, project)
      .orderBy(SampleTask.title, SortOrder.Desc)
      .select();
    const rows = listed.map((t: SampleTask) => ({ title: t.title, qty: t.qty }));

    // A new task of the project, the sum of the listed quantities, with a zipped note, saved in a
    // transaction of its own.
    const work = IO.Path.join(IO.Path.tmpdir, `sample-${Date.now()}-${Math.random().toString(36).slice(2)}`);
    const notePath = IO.Path.join(work, "note", "note.txt");
    const note = `${rows.length} tasks of ${project}`;
    IO.File.write(notePath, note);
    const zipPath = IO.Path.join(work, `${project}.zip`);
    Zip.zipDir(IO.Path.dir(notePath), zipPath);

    const owner = SampleProject.where(SampleProject.title, WhereOperator.Equal, project).select().first();
    const task = new SampleTask();
    const scope = new TransactionScope();
    task.title = title;
    task.qty = rows.reduce((sum: number, r: { qty: number }) => sum + r.qty, 0);
    task.projectCode = owner.code;
    const file = task.files.add(zipPath);
    task.save();
    scope.commit();
    const stored = SampleTask.where(SampleTask.title, WhereOperator.Equal, title).select().length;

    // The document read back: its archive's entries and the note extracted from it.
    const archive = new Zip(file);
    const entries = archive.fileNames;
    const extracted = IO.Path.join(work, "extracted.txt");
    archive.extract("note.txt", extracted);
    archive.close();
    const readBack = IO.File.readText(extracted);
    const sameSize = file.size === IO.File.size(zipPath);
    for (const made of [notePath, zipPath, extracted]) IO.File.delete(made);

    // Three ticks of a timer.
    const ticks = await new Promise<number>((resolve) => {
      let n = 0;
      const timer = new Timer(10, () => {
        if (++n === 3) {
          timer.clear();
          resolve(n);
        }
      });
      timer.start();
    });

    // The last task made, kept in the local settings.
    const settings = new LocalStorage("sample");
    settings.setItem("sampleLastTask", title);

    const form = new TaskForm(task);
    return {
      project,
      listed: rows,
      created: { title: task.title, qty: task.qty, isNew: task.isNew, stored },
      document: {
        name: file.name,
        ext: IO.Path.ext(file.name),
        entries,
        note: readBack,
        sameSize,
      },
      ticks,
      stored: String(Environment.localStorage.getItem("sampleLastTask")),
      caption: new ObjectLocalization("Samples.Sample").__("Tasks"),
      form: {
        length: form.fields.length,
        title: form.fields.value("TITLE"),
        qty: form.fields.get("qty").value,
        kinds: form.fields.map((a: Attribute) => Number(a.kind)),
      },
    };
  }
}
