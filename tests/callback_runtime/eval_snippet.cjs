'use strict';
// Runs a JavaScript snippet that kelvrin generated, as
// `node eval_snippet.cjs <file>`, against stand-ins for the page (document)
// and the widget SDK (window.kelvrinSDK), and prints the calls it made as
// JSON: every value reaches its call exactly as the literal evaluates.

const fs = require('node:fs');

const code = fs.readFileSync(process.argv[2], 'utf8');
const calls = [];
const document = {
  getElementById(id) {
    calls.push(['getElementById', id]);
    return { contentWindow: { postMessage: (message, origin) => calls.push(['postMessage', message, origin]) } };
  },
};
const window = {
  kelvrinSDK: {
    init: async (...args) => calls.push(['init', ...args]),
    showWidget: (...args) => calls.push(['showWidget', ...args]),
  },
};
const run = new Function('document', 'window', `return (async () => {\n${code}\n})();`);
run(document, window).then(
  () => process.stdout.write(JSON.stringify(calls)),
  (err) => {
    process.stderr.write(String(err && err.stack ? err.stack : err));
    process.exit(1);
  },
);
