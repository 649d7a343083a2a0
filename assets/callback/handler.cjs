// Kelvrin callback endpoint: standalone Node.js HTTP server (generic adapter).
// Recipe iframe-node-sqlite-v1: the locally verified Node/persistent SQLite recipe.
// Runtime: Node.js 22.13 or newer, with persistent local disk shared by all server processes.
// The runtime files in ./kelvrin-callback-core/ are materialised with
//   kelvrin callbacks endpoint-template --framework <name> --output-dir <new directory>
// Never use ephemeral serverless SQLite storage for the wallet database.
// Accounts are provisioned by your own server or admin workflow (wallet.addAccount);
// callbacks cannot create accounts.
// Database creation and wallet integration need review before production use.
'use strict';

const http = require('node:http');
const { createCallbackHandler } = require('./kelvrin-callback-core/core.cjs');
const { SQLiteWallet } = require('./kelvrin-callback-core/sqlite-wallet.cjs');

// A setting that is missing or out of range stops the server before it
// listens, with one line that names the setting and what it must be.
function notStarted(e) {
  console.error('Kelvrin callback endpoint not started: ' + (e && e.message ? e.message : String(e)));
  process.exit(1);
}
process.on('uncaughtException', notStarted);

// Checked with the settings below, before the wallet file is created.
const port = (() => {
  const text = process.env.PORT || '3000';
  if (!/^[0-9]{1,5}$/.test(text) || Number(text) > 65535) {
    throw new Error('PORT must be a whole number from 0 through 65535 (got ' + JSON.stringify(text) + ')');
  }
  return Number(text);
})();

function requiredEnv(name) {
  const value = process.env[name];
  if (value === undefined || value === '') throw new Error(name + ' is required');
  return value;
}

const appId = requiredEnv('KELVRIN_APP_ID');
const environment = requiredEnv('KELVRIN_ENVIRONMENT');
if (environment !== 'staging' && environment !== 'production') {
  throw new Error('KELVRIN_ENVIRONMENT must be staging or production');
}
// The wallet keeps amounts in minor units with at most six decimal places,
// and records the scale for good: only one digit 0-6 is taken (Number()
// would also read " ", "0x2" or "1e0").
const currencyScale = (() => {
  const text = requiredEnv('KELVRIN_CURRENCY_SCALE');
  if (!/^[0-6]$/.test(text)) {
    throw new Error('KELVRIN_CURRENCY_SCALE must be a whole number from 0 through 6 (got ' + JSON.stringify(text) + ')');
  }
  return Number(text);
})();
const callbackPath = process.env.KELVRIN_CALLBACK_PATH || '/kelvrin/callback';
const walletFile = requiredEnv('KELVRIN_WALLET_DB');
const reconciliationPolicy = process.env.KELVRIN_RECONCILIATION_POLICY || 'review';
const appSecret = requiredEnv('KELVRIN_APP_SECRET');
const publicOrigin = requiredEnv('PUBLIC_BASE_URL');
const maxRewardMinor = (() => {
  const text = requiredEnv('KELVRIN_MAX_REWARD_MINOR');
  try {
    return BigInt(text);
  } catch {
    throw new Error('KELVRIN_MAX_REWARD_MINOR must be a whole number of minor units (got ' + JSON.stringify(text) + ')');
  }
})();
const allowInsecureLocalhost = process.env.KELVRIN_ALLOW_LOCALHOST === 'true';

// The wallet is opened once the server listens (see below).
let wallet = null;
const handler = createCallbackHandler({
  appId,
  environment,
  secret: appSecret,
  publicOrigin,
  callbackPath,
  currencyScale,
  maxRewardMinor,
  // The wallet file is created only once every setting has been checked
  // (the handler's own checks among them) and the port is bound: a refused
  // start leaves no file.
  wallet: { apply: (...event) => wallet.apply(...event) },
  allowInsecureLocalhost,
});

const host = process.env.HOST || '127.0.0.1';

const server = http.createServer((req, res) => {
  // The request target exactly as received (path and query) is the signed text.
  handler({ rawTarget: req.url, method: req.method }).then(
    (answer) => {
      res.writeHead(answer.status, answer.headers);
      res.end(answer.body);
    },
    () => {
      res.writeHead(503, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store, max-age=0' });
      res.end(JSON.stringify({ outcome: 'TEMPORARY_STORAGE_FAILURE' }));
    },
  );
});

// A port that is taken (or an address this host does not have) stops the
// server with one line, before the wallet file exists.
server.once('error', (e) => {
  const reason = e && e.code === 'EADDRINUSE' ? 'it is already in use' : e && e.code ? e.code : String(e);
  notStarted(new Error(
    `cannot listen on ${host} port ${port} (${reason}); set PORT to a free port, or PORT=0 to let the system choose one`,
  ));
});

server.listen(port, host, () => {
  wallet = new SQLiteWallet({
    filename: walletFile,
    appId,
    environment,
    currencyScale,
    reconciliationPolicy,
  });
  process.off('uncaughtException', notStarted);
  const address = server.address();
  const shown = address.family === 'IPv6' ? `[${address.address}]` : address.address;
  console.log(`Kelvrin callback endpoint listening on http://${shown}:${address.port}${callbackPath}`);
});

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    server.close(() => {
      if (wallet) wallet.close();
      process.exit(0);
    });
  });
}

// Put HTTPS in front of this server (a reverse proxy or load balancer) and set
// PUBLIC_BASE_URL to its public origin: the origin is part of the signed text.
