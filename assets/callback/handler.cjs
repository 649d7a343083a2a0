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
const currencyScale = Number(requiredEnv('KELVRIN_CURRENCY_SCALE'));
const callbackPath = process.env.KELVRIN_CALLBACK_PATH || '/kelvrin/callback';
const walletFile = requiredEnv('KELVRIN_WALLET_DB');
const reconciliationPolicy = process.env.KELVRIN_RECONCILIATION_POLICY || 'review';
const appSecret = requiredEnv('KELVRIN_APP_SECRET');
const publicOrigin = requiredEnv('PUBLIC_BASE_URL');
const maxRewardMinor = BigInt(requiredEnv('KELVRIN_MAX_REWARD_MINOR'));
const allowInsecureLocalhost = process.env.KELVRIN_ALLOW_LOCALHOST === 'true';

const wallet = new SQLiteWallet({
  filename: walletFile,
  appId,
  environment,
  currencyScale,
  reconciliationPolicy,
});
const handler = createCallbackHandler({
  appId,
  environment,
  secret: appSecret,
  publicOrigin,
  callbackPath,
  currencyScale,
  maxRewardMinor,
  wallet,
  allowInsecureLocalhost,
});

const port = Number(process.env.PORT || '3000');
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

server.listen(port, host, () => {
  const address = server.address();
  const shown = address.family === 'IPv6' ? `[${address.address}]` : address.address;
  console.log(`Kelvrin callback endpoint listening on http://${shown}:${address.port}${callbackPath}`);
});

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    server.close(() => {
      wallet.close();
      process.exit(0);
    });
  });
}

// Put HTTPS in front of this server (a reverse proxy or load balancer) and set
// PUBLIC_BASE_URL to its public origin: the origin is part of the signed text.
