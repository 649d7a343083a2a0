'use strict';
// The express, fastify and next adapters as kelvrin writes them, driven
// through small stand-ins for each framework's request and reply objects.
// Run with Node.js 22 as
//   node callback_adapters_test.cjs <express dir> <fastify dir> <next dir> <scratch dir>

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const [expressDir, fastifyDir, nextDir, scratch] = process.argv.slice(2);
const SECRET = 'adapter-secret';
const ORIGIN = 'https://pub.example';
const CALLBACK_PATH = '/hooks/kelvrin';

function useEnv(walletName) {
  Object.assign(process.env, {
    KELVRIN_APP_ID: 'app-1',
    KELVRIN_ENVIRONMENT: 'production',
    KELVRIN_CURRENCY_SCALE: '2',
    KELVRIN_CALLBACK_PATH: CALLBACK_PATH,
    KELVRIN_WALLET_DB: path.join(scratch, walletName),
    KELVRIN_APP_SECRET: SECRET,
    PUBLIC_BASE_URL: ORIGIN,
    KELVRIN_MAX_REWARD_MINOR: '100000',
  });
}

function signedTarget(tx) {
  const target = `${CALLBACK_PATH}?uid=u1&tx=${tx}&activity_type=COMPLETE&val=1.25`;
  const sig = crypto.createHmac('sha1', SECRET).update(ORIGIN + target).digest('hex');
  return `${target}&hash=${sig}`;
}

test('express adapter', async () => {
  useEnv('express.db');
  const { kelvrinCallback, wallet } = require(path.join(expressDir, 'handler.cjs'));
  wallet.addAccount('u1');
  const send = async (originalUrl, method = 'GET') => {
    const res = {
      status(code) { this.code = code; return this; },
      set(headers) { this.headers = headers; return this; },
      send(body) { this.body = body; return this; },
    };
    await kelvrinCallback({ originalUrl, method }, res);
    return res;
  };
  let res = await send(signedTarget('e1'));
  assert.equal(res.code, 200);
  assert.equal(res.headers['Cache-Control'], 'no-store, max-age=0');
  assert.deepEqual(JSON.parse(res.body), { outcome: 'CREDITED', applied: true });
  res = await send(signedTarget('e1'));
  assert.deepEqual(JSON.parse(res.body), { outcome: 'DUPLICATE', applied: false });
  res = await send(signedTarget('e2'), 'POST');
  assert.equal(res.code, 405);
  assert.equal(wallet.getBalance('u1'), 125n);
});

test('fastify adapter', async () => {
  useEnv('fastify.db');
  const { kelvrinCallbackRoutes, wallet } = require(path.join(fastifyDir, 'handler.cjs'));
  wallet.addAccount('u1');
  const routes = [];
  await kelvrinCallbackRoutes({ all: (url, fn) => routes.push({ url, fn }) });
  assert.equal(routes.length, 1);
  assert.equal(routes[0].url, CALLBACK_PATH);
  const reply = {
    code(c) { this.status = c; return this; },
    headers(h) { this.sent = h; return this; },
    send(b) { this.body = b; return this; },
  };
  await routes[0].fn({ raw: { url: signedTarget('f1') }, method: 'GET' }, reply);
  assert.equal(reply.status, 200);
  assert.deepEqual(JSON.parse(reply.body), { outcome: 'CREDITED', applied: true });
  const bad = signedTarget('f2').slice(0, -1) + '0';
  await routes[0].fn({ raw: { url: bad }, method: 'GET' }, reply);
  assert.deepEqual([reply.status, JSON.parse(reply.body).outcome], [403, 'INVALID_SIGNATURE']);
});

test('next route adapter', async () => {
  useEnv('next.db');
  const route = await import(pathToFileURL(path.join(nextDir, 'route.js')).href);
  assert.equal(route.dynamic, 'force-dynamic');
  assert.equal(route.runtime, 'nodejs');
  const { SQLiteWallet } = require(path.join(nextDir, 'kelvrin-callback-core/sqlite-wallet.cjs'));
  const admin = new SQLiteWallet({
    filename: path.join(scratch, 'next.db'),
    appId: 'app-1',
    environment: 'production',
    currencyScale: 2,
  });
  admin.addAccount('u1');
  // The signing origin comes from PUBLIC_BASE_URL, not from the request's host.
  let response = await route.GET(new Request('http://internal-host:8080' + signedTarget('n1')));
  assert.equal(response.status, 200);
  assert.equal(response.headers.get('x-content-type-options'), 'nosniff');
  assert.deepEqual(await response.json(), { outcome: 'CREDITED', applied: true });
  response = await route.GET(new Request('http://internal-host:8080/elsewhere?x=1'));
  assert.equal(response.status, 400);
  assert.equal(admin.getBalance('u1'), 125n);
  admin.close();
});
