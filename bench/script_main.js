'use strict';
// The shared ending of the benchmark scripts: parse the options (exit 2 on a bad one), run
// `main` under an overall time limit (exit 1 when it is reached or main fails), exit 0 on success.
function runScript(name, parseArgs, main) {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`${e.message}\n`);
    process.exit(2);
  }
  const guard = setTimeout(() => {
    process.stderr.write(`${name}: gave up after ${opts.timeoutS} s\n`);
    process.exit(1);
  }, opts.timeoutS * 1000);
  main(opts).then(
    () => { clearTimeout(guard); process.exit(0); },
    (e) => { process.stderr.write(`${name}: ${e.message}\n`); process.exit(1); },
  );
}

module.exports = { runScript };
