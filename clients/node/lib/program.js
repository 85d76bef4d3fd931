// What a Detector checks before it starts glintbox: the model is a file this
// process can read (judging its content stays glintbox's job), and the
// program is there and can be run -- the caller's, else the one this package
// carries, never another one in silence.
import { accessSync, closeSync, constants, fstatSync, openSync, readFileSync, statSync }
  from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const PACKAGE = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const NOT_EXECUTABLE = 'not executable here (its mode bits, or a file system mounted noexec)';

// An Error as Node's own system errors carry them: code, and the path it is about.
export function systemError(code, message, file) {
  const error = new Error(message);
  error.code = code;
  if (file !== undefined) error.path = file;
  return error;
}

// The programs this package carries, from platforms/programs.json, which
// scripts/npm-pack.sh writes from the repository's table of platforms: a list
// of { os, cpu, libc, program }, where cpu holds every process.arch the
// program runs on (Windows on ARM runs x64 programs) and libc, on Linux, the C
// library it needs. The source tree carries none.
function carriedPrograms() {
  try {
    return JSON.parse(readFileSync(path.join(PACKAGE, 'platforms', 'programs.json'), 'utf8'));
  } catch (error) {
    if (error.code === 'ENOENT') return [];
    throw error;
  }
}

// The C library of the Linux Node runs on, told apart as npm does: Node's
// report names the glibc it runs with; without one it is musl.
function runningLibc() {
  if (process.platform !== 'linux') return '';
  return process.report.getReport().header.glibcVersionRuntime ? 'glibc' : 'musl';
}

// The glintbox this package carries for a platform, processor and, on Linux,
// C library (by default the ones Node runs on), as the install layout has it
// beside its runtime library: platforms/linux-x64/bin/glintbox,
// platforms/win32-x64/glintbox.exe (for win32-arm64 too). Throws an Error
// (code ENOENT) when it carries none that runs there.
export function bundledProgram(platform = process.platform, arch = process.arch,
                               libc = platform === process.platform ? runningLibc() : '') {
  const found = carriedPrograms().find((p) => p.os === platform && p.cpu.includes(arch) &&
                                              (!p.libc || !libc || p.libc === libc));
  if (!found) {
    throw systemError('ENOENT', `glintbox: this package carries no glintbox for ` +
                                `${platform}-${arch}` + (libc ? ` with ${libc}` : '') +
                                '; pass the program option');
  }
  return path.join(PACKAGE, ...found.program.split('/'));
}

// A program path that is there and can be run, or an Error naming it: code
// ENOENT when it is not there, EACCES when it cannot be run.
function runnable(program, missing) {
  let stat;
  try {
    stat = statSync(program);
  } catch (error) {
    if (error.code !== 'ENOENT' && error.code !== 'ENOTDIR') throw error;
    throw systemError('ENOENT', missing, program);
  }
  if (!stat.isFile()) {
    throw systemError('EACCES', `cannot run the glintbox program ${program}: not a file`,
                      program);
  }
  try {
    accessSync(program, constants.X_OK);
  } catch (error) {
    throw systemError('EACCES', `cannot run the glintbox program ${program}: ${NOT_EXECUTABLE}`,
                      program);
  }
  return program;
}

// A bare name looked up on PATH as execvp would; on Windows spawn looks
// itself (with PATHEXT), and a name it cannot find comes as its 'error'.
function onPath(name) {
  if (process.platform === 'win32') return name;
  for (const folder of (process.env.PATH ?? '').split(path.delimiter)) {
    const candidate = path.join(folder || '.', name);
    try {
      if (statSync(candidate).isFile()) {
        accessSync(candidate, constants.X_OK);
        return candidate;
      }
    } catch {
      // not here, or not runnable here: the next folder
    }
  }
  throw systemError('ENOENT', `glintbox program (program option) not found on PATH, or not ` +
                              `executable: ${name}`, name);
}

// The glintbox to start: program (a path, or a name looked up on PATH), else
// the one this package carries for this platform.
export function findProgram(program) {
  if (program !== undefined && program !== null) {
    if (typeof program !== 'string' || program === '') {
      throw new TypeError('glintbox: the program option is the path of a glintbox program, ' +
                          `not ${JSON.stringify(program)}`);
    }
    const isPath = program.includes('/') || (process.platform === 'win32' &&
                                              program.includes('\\'));
    return isPath ? runnable(program, `cannot start ${program}: no such file (ENOENT)`)
                  : onPath(program);
  }
  const bundled = bundledProgram();
  return runnable(bundled, `glintbox: this package's glintbox for ` +
                           `${process.platform}-${process.arch} is missing: ${bundled}; ` +
                           'pass the program option');
}

// The model's path, once it is known to be a file this process can read.
export function readableModel(model) {
  if (typeof model !== 'string' || model === '') {
    throw new TypeError('glintbox: the model is the path of a YuNet ONNX file, not ' +
                        (model === undefined ? 'undefined' : JSON.stringify(model)));
  }
  let fd;
  try {
    fd = openSync(model, 'r');
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'ENOTDIR') {
      throw systemError('ENOENT', `glintbox model file not found: ${model}`, model);
    }
    const why = error.code === 'EACCES' || error.code === 'EPERM' ? 'permission denied'
                                                                  : error.message;
    throw systemError(error.code, `cannot read the glintbox model file ${model}: ${why} ` +
                                  `(${error.code})`, model);
  }
  try {
    if (!fstatSync(fd).isFile()) {
      throw systemError('EISDIR', `the glintbox model is not a file: ${model}`, model);
    }
  } finally {
    closeSync(fd);
  }
  return model;
}

// The Error for a program spawn could not start (its 'error' event, or an
// exception): code is the system's.
export function cannotStart(program, error) {
  const reasons = {
    ENOENT: 'no such file, or its interpreter or loader is missing',
    EACCES: 'permission denied',
    ENOEXEC: 'not a program for this system',
  };
  const reason = reasons[error.code] ?? error.message;
  const made = systemError(error.code ?? 'ERR_GLINTBOX_START',
                           `cannot start ${program}: ${reason} (${error.code})`, program);
  made.cause = error;
  return made;
}
