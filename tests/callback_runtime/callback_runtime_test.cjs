'use strict';
// Tests of the callback runtime as kelvrin writes it out: run with Node.js 22
// as `node callback_runtime_test.cjs <endpoint dir> <scratch dir>`, where the
// endpoint dir holds kelvrin-callback-core/ written by
// `kelvrin callbacks endpoint-template --output-dir`.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const endpointDir = process.argv[2];
const scratch = process.argv[3];
const { createCallbackHandler, CallbackFailure, parseMinor } = require(path.join(endpointDir, 'kelvrin-callback-core/core.cjs'));
const { SQLiteWallet } = require(path.join(endpointDir, 'kelvrin-callback-core/sqlite-wallet.cjs'));

const SECRET = 'runtime-test-secret';
const ORIGIN = 'https://pub.example';
const PATH = '/kelvrin/callback';

let dbCounter = 0;
function newWallet(extra = {}) {
  dbCounter += 1;
  return new SQLiteWallet({
    filename: path.join(scratch, `wallet-${dbCounter}.db`),
    appId: 'app-1',
    environment: 'staging',
    currencyScale: 2,
    ...extra,
  });
}

function newHandler(wallet, extra = {}) {
  return createCallbackHandler({
    appId: 'app-1',
    environment: 'staging',
    secret: SECRET,
    publicOrigin: ORIGIN,
    callbackPath: PATH,
    currencyScale: 2,
    maxRewardMinor: 100000n,
    wallet,
    ...extra,
  });
}

// The signed target for a query: path, "?", query, "&hash=" and the HMAC over
// origin + path + "?" + query.
function signed(query, { origin = ORIGIN, secret = SECRET, pathname = PATH } = {}) {
  const target = `${pathname}?${query}`;
  const sig = crypto.createHmac('sha1', secret).update(origin + target).digest('hex');
  return `${target}&hash=${sig}`;
}

async function call(handler, rawTarget, method) {
  const a = await handler({ rawTarget, method });
  return { status: a.status, body: JSON.parse(a.body), headers: a.headers };
}

function ledgerRows(wallet) {
  return wallet.db.prepare('SELECT tx, kind, amount_minor FROM ledger ORDER BY rowid').all().map((row) => ({ ...row }));
}

test('request target checks come before anything else', async () => {
  const wallet = newWallet();
  const h = newHandler(wallet);
  const cases = [
    [signed('uid=u1&tx=t1&activity_type=COMPLETE&val=1'), 'POST', 405, 'METHOD_NOT_ALLOWED'],
    [`${PATH}?uid=a b&hash=${'0'.repeat(40)}`, 'GET', 400, 'INVALID_REQUEST_TARGET'],
    [`${PATH}?uid=a#x&hash=${'0'.repeat(40)}`, 'GET', 400, 'INVALID_REQUEST_TARGET'],
    [`${PATH}?uid=a\u0001&hash=${'0'.repeat(40)}`, 'GET', 400, 'INVALID_REQUEST_TARGET'],
    [`${PATH}?${'a'.repeat(8200)}`, 'GET', 400, 'INVALID_REQUEST_TARGET'],
    [signed('uid=u1', { pathname: '/other' }), 'GET', 400, 'WRONG_CALLBACK_PATH'],
    [PATH, 'GET', 400, 'WRONG_CALLBACK_PATH'],
    [`${PATH}/?uid=u1`, 'GET', 400, 'WRONG_CALLBACK_PATH'],
  ];
  for (const [target, method, status, outcome] of cases) {
    const r = await call(h, target, method);
    assert.equal(r.status, status, target.slice(0, 60));
    assert.equal(r.body.outcome, outcome, target.slice(0, 60));
  }
  const r = await call(h, signed('x=1'));
  assert.deepEqual(r.headers, {
    'Cache-Control': 'no-store, max-age=0',
    'Content-Type': 'application/json; charset=utf-8',
    Pragma: 'no-cache',
    'X-Content-Type-Options': 'nosniff',
  });
  wallet.close();
});

test('signature rule', async () => {
  const wallet = newWallet();
  wallet.addAccount('u1');
  const h = newHandler(wallet);
  const q = 'uid=u1&tx=t1&activity_type=COMPLETE&val=1.50';
  const good = signed(q);
  const sig = good.slice(-40);
  const bad = [
    `${PATH}?${q}&hash=${sig.slice(1)}`,
    `${PATH}?hash=${sig}&${q}`,
    `${PATH}?${q}&hash=${sig}&x=1`,
    signed(q, { origin: '' }),
    signed(q, { secret: 'other' }),
    `${PATH}?${q}&hash=${'g'.repeat(40)}`,
    `${PATH}?${q}`,
  ];
  for (const target of bad) {
    const r = await call(h, target);
    assert.equal(r.status, 403, target);
    assert.equal(r.body.outcome, 'INVALID_SIGNATURE', target);
  }
  const r = await call(h, good.slice(0, -40) + sig.toUpperCase());
  assert.equal(r.status, 200);
  assert.deepEqual(r.body, { outcome: 'CREDITED', applied: true });
  wallet.close();
});

test('query checks on validly signed requests', async () => {
  const wallet = newWallet();
  wallet.addAccount('u1');
  const h = newHandler(wallet);
  const base = 'uid=u1&activity_type=COMPLETE&val=1';
  const cases = [
    [`${base}&tx=t1&note=%zz`, 400, 'INVALID_ENCODING'],
    [`${base}&tx=t1&note=%C3`, 400, 'INVALID_ENCODING'],
    [`${base}&tx=t1&note=%`, 400, 'INVALID_ENCODING'],
    [`${base}&tx=t1&tx=t2`, 400, 'DUPLICATE_OR_RESERVED_FIELD'],
    [`${base}&tx=t1&hash=abc`, 400, 'DUPLICATE_OR_RESERVED_FIELD'],
    [`${base}&tx=t1&=x`, 400, 'DUPLICATE_OR_RESERVED_FIELD'],
    [`uid=${'u'.repeat(66)}&tx=t1&activity_type=COMPLETE&val=1`, 422, 'INVALID_USER_ID'],
    [`uid=u%2F1&tx=t1&activity_type=COMPLETE&val=1`, 422, 'INVALID_USER_ID'],
    [`${base}&tx=t%201`, 422, 'INVALID_TRANSACTION_ID'],
    [`${base}`, 422, 'INVALID_TRANSACTION_ID'],
    [`uid=u1&tx=t1&activity_type=complete&val=1`, 422, 'UNSUPPORTED_ACTIVITY'],
    [`${base}&tx=t1&debug=1`, 422, 'INVALID_DEBUG_FLAG'],
    [`${base}&tx=t1&ref=a%20b`, 422, 'INVALID_REFERENCE'],
    [`uid=u1&tx=t1&ref=t1&activity_type=RECONCILIATION&val=-1`, 422, 'INVALID_REFERENCE'],
    [`uid=u1&tx=t1&activity_type=RECONCILIATION&val=-1`, 422, 'INVALID_REFERENCE'],
    [`uid=u1&tx=t1&activity_type=COMPLETE`, 422, 'INVALID_AMOUNT'],
    [`uid=u1&tx=t1&activity_type=COMPLETE&val=1e3`, 422, 'INVALID_AMOUNT'],
    [`uid=u1&tx=t1&activity_type=COMPLETE&val=-5`, 422, 'NEGATIVE_REWARD'],
    [`uid=u1&tx=t1&activity_type=COMPLETE&val=1.505`, 422, 'AMOUNT_PRECISION'],
    [`uid=u1&tx=t1&activity_type=COMPLETE&val=1000.01`, 422, 'AMOUNT_OUT_OF_BOUNDS'],
  ];
  for (const [query, status, outcome] of cases) {
    const r = await call(h, signed(query));
    assert.equal(r.status, status, query);
    assert.equal(r.body.outcome, outcome, query);
  }
  assert.deepEqual(ledgerRows(wallet), []);
  // "+" is a space and decoded values are what the checks see.
  const r = await call(h, signed('uid=u1&tx=t%2D1&activity_type=COMPLETE&val=1&note=a+b%C3%A9'));
  assert.equal(r.body.outcome, 'CREDITED');
  wallet.close();
});

test('parseMinor', () => {
  const cases = [
    ['1.5', 150n],
    ['1.50', 150n],
    ['0', 0n],
    ['-0', 0n],
    ['12', 1200n],
  ];
  for (const [text, want] of cases) assert.equal(parseMinor(text, 2, 10n ** 18n, true), want, text);
  assert.equal(parseMinor('-5', 2, 1000n, true), -500n);
  assert.equal(parseMinor('7', 0, 10n, false), 7n);
  const failures = [
    ['1.505', 'AMOUNT_PRECISION'],
    ['01', 'INVALID_AMOUNT'],
    ['1e3', 'INVALID_AMOUNT'],
    ['+1', 'INVALID_AMOUNT'],
    ['1.', 'INVALID_AMOUNT'],
    ['', 'INVALID_AMOUNT'],
    [undefined, 'INVALID_AMOUNT'],
    ['1'.repeat(101), 'INVALID_AMOUNT'],
    ['-5', 'NEGATIVE_REWARD'],
    ['10.01', 'AMOUNT_OUT_OF_BOUNDS'],
  ];
  for (const [text, code] of failures) {
    assert.throws(() => parseMinor(text, 2, 1000n, false), (e) => e instanceof CallbackFailure && e.code === code, String(text));
  }
});

test('exactly once: duplicate, conflict, debug namespace, unknown user', async () => {
  const wallet = newWallet();
  const h = newHandler(wallet);
  const q = 'uid=u1&tx=t1&activity_type=COMPLETE&val=2.5&ref=';

  let r = await call(h, signed(q));
  assert.equal(r.status, 404);
  assert.equal(r.body.outcome, 'UNKNOWN_USER');
  assert.equal(wallet.getReceipt('t1'), null);

  // A signed debug delivery needs no account and changes no balance.
  r = await call(h, signed(`${q}&debug=true`));
  assert.deepEqual(r.body, { outcome: 'DEBUG', applied: false });
  assert.equal(wallet.getReceipt('t1', 'debug').outcome, 'debug');

  wallet.addAccount('u1');
  r = await call(h, signed(q));
  assert.deepEqual([r.status, r.body], [200, { outcome: 'CREDITED', applied: true }]);
  r = await call(h, signed(q));
  assert.deepEqual([r.status, r.body], [200, { outcome: 'DUPLICATE', applied: false }]);
  assert.equal(wallet.getBalance('u1'), 250n);
  assert.deepEqual(ledgerRows(wallet), [{ tx: 't1', kind: 'CREDIT', amount_minor: '250' }]);

  r = await call(h, signed('uid=u1&tx=t1&activity_type=COMPLETE&val=3'));
  assert.deepEqual([r.status, r.body.outcome], [409, 'DUPLICATE_CONTENT_CONFLICT']);
  // The receipt keeps only the fingerprint of the parameters.
  const receipt = wallet.getReceipt('t1');
  assert.match(receipt.fingerprint, /^[0-9a-f]{64}$/);
  assert.equal(receipt.amount_minor, '250');
  assert.equal(wallet.getBalance('nobody'), null);
  wallet.close();
});

test('reconciliations: review policy, resolveHeld, full reversal', async () => {
  const wallet = newWallet();
  wallet.addAccount('u1', 1000n);
  const h = newHandler(wallet);
  await call(h, signed('uid=u1&tx=orig&activity_type=COMPLETE&val=3'));
  const recon = 'uid=u1&tx=rec1&ref=orig&activity_type=RECONCILIATION&val=-3';
  let r = await call(h, signed(recon));
  assert.deepEqual(r.body, { outcome: 'REVIEW_REQUIRED', applied: false, reason: 'RECONCILIATION_POLICY_REVIEW' });
  r = await call(h, signed(recon));
  assert.deepEqual(r.body, { outcome: 'REVIEW_REQUIRED', applied: false, reason: 'RECONCILIATION_POLICY_REVIEW' });
  assert.equal(wallet.getBalance('u1'), 1300n);

  const held = wallet.getReceipt('rec1');
  assert.throws(() => wallet.resolveHeld('rec1', { expectedFingerprint: 'f'.repeat(64), actor: 'ops' }), /STALE_REVIEW/);
  assert.throws(() => wallet.resolveHeld('rec1', { expectedFingerprint: held.fingerprint, actor: 'a b' }), /REVIEW_ACTOR_REQUIRED/);
  assert.deepEqual(wallet.resolveHeld('rec1', { expectedFingerprint: held.fingerprint, actor: 'ops' }), {
    outcome: 'reversed',
    applied: true,
  });
  assert.equal(wallet.getBalance('u1'), 1000n);
  assert.equal(wallet.getReceipt('rec1').outcome, 'reversed');
  assert.deepEqual(wallet.resolveHeld('rec1', { expectedFingerprint: held.fingerprint, actor: 'ops' }), {
    outcome: 'duplicate',
    applied: false,
  });
  const actions = wallet.db.prepare('SELECT tx, actor, outcome FROM review_actions').all().map((row) => ({ ...row }));
  assert.deepEqual(actions, [{ tx: 'rec1', actor: 'ops', outcome: 'reversed' }]);
  wallet.close();

  const full = newWallet({ reconciliationPolicy: 'full-reversal' });
  full.addAccount('u1');
  full.addAccount('u2');
  const hf = newHandler(full);
  await call(hf, signed('uid=u1&tx=o1&activity_type=COMPLETE&val=5'));
  const cases = [
    ['uid=u1&tx=r1&ref=o1&activity_type=RECONCILIATION&val=-5', { outcome: 'REVERSED', applied: true }],
    ['uid=u1&tx=r2&ref=o1&activity_type=RECONCILIATION&val=-5', { outcome: 'REVIEW_REQUIRED', applied: false, reason: 'ORIGINAL_ALREADY_REVERSED' }],
    ['uid=u1&tx=r3&ref=never&activity_type=RECONCILIATION&val=-5', { outcome: 'REVIEW_REQUIRED', applied: false, reason: 'ORIGINAL_NOT_OBSERVED' }],
    ['uid=u2&tx=r4&ref=o1&activity_type=RECONCILIATION&val=-5', { outcome: 'REVIEW_REQUIRED', applied: false, reason: 'ORIGINAL_MISMATCH' }],
  ];
  for (const [query, body] of cases) {
    r = await call(hf, signed(query));
    assert.deepEqual(r.body, body, query);
  }
  await call(hf, signed('uid=u1&tx=o2&activity_type=COMPLETE&val=4'));
  r = await call(hf, signed('uid=u1&tx=r5&ref=o2&activity_type=RECONCILIATION&val=-1'));
  assert.equal(r.body.reason, 'PARTIAL_OR_UNKNOWN_ADJUSTMENT');
  full.db.prepare("UPDATE accounts SET balance_minor = '100' WHERE uid = 'u1'").run();
  r = await call(hf, signed('uid=u1&tx=r6&ref=o2&activity_type=RECONCILIATION&val=-4'));
  assert.equal(r.body.reason, 'INSUFFICIENT_BALANCE');
  assert.equal(full.getBalance('u1'), 100n);
  full.close();
});

test('balance ceiling', async () => {
  const wallet = newWallet({ maxBalanceMinor: 500n });
  wallet.addAccount('u1', 400n);
  const h = newHandler(wallet);
  const r = await call(h, signed('uid=u1&tx=t1&activity_type=COMPLETE&val=1.01'));
  assert.deepEqual([r.status, r.body.outcome], [422, 'BALANCE_OUT_OF_BOUNDS']);
  assert.equal(wallet.getReceipt('t1'), null);
  assert.throws(() => wallet.addAccount('u2', 501n), /Invalid account/);
  assert.throws(() => wallet.addAccount('u 3'), /Invalid account/);
  // Only big integers are balances: Numbers, texts and the rest are refused.
  for (const initial of [5, 0, 5.5, '5', null, Number.MAX_SAFE_INTEGER, -1n]) {
    assert.throws(() => wallet.addAccount('u4', initial), /Invalid account/, String(initial));
  }
  assert.equal(wallet.getBalance('u4'), null);
  wallet.addAccount('u4', 5n);
  assert.equal(wallet.getBalance('u4'), 5n);
  wallet.close();
});

test('unexpected wallet failures reveal nothing', async () => {
  const q = signed('uid=u1&tx=t1&activity_type=COMPLETE&val=1');
  const wallets = [
    { apply: () => ({ outcome: 'surprise' }) },
    { apply: () => null },
    { apply: () => { throw new Error('SQLITE_BUSY: database is locked at /srv/secret.db'); } },
    { apply: () => { throw new CallbackFailure('SOMETHING_ELSE', 409); } },
    { apply: () => { throw new CallbackFailure('UNKNOWN_USER', 200); } },
  ];
  for (const wallet of wallets) {
    const r = await call(newHandler(wallet), q);
    assert.deepEqual([r.status, r.body], [503, { outcome: 'TEMPORARY_STORAGE_FAILURE' }]);
  }
  const r = await call(newHandler({ apply: async () => ({ outcome: 'held', applied: 'yes', reason: 'secret detail' }) }), q);
  assert.deepEqual(r.body, { outcome: 'REVIEW_REQUIRED', applied: false, reason: 'REVIEW_REQUIRED' });
});

test('handler options are checked once', () => {
  const wallet = { apply: () => ({ outcome: 'debug' }) };
  const cases = [
    [{ appId: 'a b' }, 'Explicit appId and environment required'],
    [{ environment: '' }, 'Explicit appId and environment required'],
    [{ secret: '' }, 'App Secret required'],
    [{ currencyScale: 7 }, 'currencyScale must be an integer from 0 through 6'],
    [{ currencyScale: 1.5 }, 'currencyScale must be an integer from 0 through 6'],
    [{ maxRewardMinor: 5 }, 'maxRewardMinor must be a positive BigInt'],
    [{ maxRewardMinor: 0n }, 'maxRewardMinor must be a positive BigInt'],
    [{ wallet: {} }, 'Durable wallet adapter required'],
    [{ publicOrigin: 'https://pub.example/' }, 'publicOrigin must be a trusted HTTPS origin without path, credentials, or trailing slash'],
    [{ publicOrigin: 'https://pub.example/x' }, 'publicOrigin must be a trusted HTTPS origin without path, credentials, or trailing slash'],
    [{ publicOrigin: 'https://u:p@pub.example' }, 'publicOrigin must be a trusted HTTPS origin without path, credentials, or trailing slash'],
    [{ publicOrigin: 'http://localhost:3000' }, 'publicOrigin must be a trusted HTTPS origin without path, credentials, or trailing slash'],
    [{ publicOrigin: 'http://pub.example', allowInsecureLocalhost: true }, 'publicOrigin must be a trusted HTTPS origin without path, credentials, or trailing slash'],
    [{ callbackPath: 'kelvrin' }, 'Explicit absolute callbackPath required'],
    [{ callbackPath: '//x' }, 'Explicit absolute callbackPath required'],
    [{ callbackPath: '/a b' }, 'Explicit absolute callbackPath required'],
    [{ callbackPath: '/a?b' }, 'Explicit absolute callbackPath required'],
  ];
  for (const [extra, message] of cases) {
    assert.throws(() => newHandler(wallet, extra), { message }, JSON.stringify(extra, (k, v) => (typeof v === 'bigint' ? `${v}n` : v)));
  }
  for (const origin of ['http://localhost:3000', 'http://127.0.0.1', 'http://[::1]:8080']) {
    assert.equal(typeof newHandler(wallet, { publicOrigin: origin, allowInsecureLocalhost: true }), 'function', origin);
  }
});

test('wallet construction', () => {
  const cases = [
    [{ filename: '' }, 'A persistent SQLite filename is required'],
    [{ filename: ':memory:' }, 'A persistent SQLite filename is required'],
    [{ appId: '' }, 'Explicit app/environment required'],
    [{ currencyScale: 9 }, 'Explicit currencyScale from 0 through 6 required'],
    [{ reconciliationPolicy: 'auto' }, 'Unknown reconciliation policy'],
    [{ maxBalanceMinor: -1n }, 'Invalid balance bound'],
  ];
  for (const [extra, message] of cases) assert.throws(() => newWallet(extra), { message });

  const file = path.join(scratch, 'reopen.db');
  const w = new SQLiteWallet({ filename: file, appId: 'app-1', environment: 'staging', currencyScale: 2 });
  w.addAccount('u1');
  w.close();
  assert.throws(
    () => new SQLiteWallet({ filename: file, appId: 'app-1', environment: 'staging', currencyScale: 3 }),
    { message: 'Currency scale change requires an explicit reviewed migration' },
  );
  const again = new SQLiteWallet({ filename: file, appId: 'app-1', environment: 'staging', currencyScale: 2 });
  assert.equal(again.getBalance('u1'), 0n);
  again.db.prepare('DELETE FROM wallet_metadata').run();
  again.close();
  assert.throws(
    () => new SQLiteWallet({ filename: file, appId: 'app-1', environment: 'staging', currencyScale: 2 }),
    { message: 'Existing wallet without currency metadata requires an explicit reviewed migration' },
  );
  assert.ok(fs.existsSync(file));
});

test('wallet refuses foreign or malformed events', () => {
  const wallet = newWallet();
  wallet.addAccount('u1');
  const event = {
    appId: 'app-1',
    environment: 'staging',
    uid: 'u1',
    tx: 't1',
    activity: 'COMPLETE',
    ref: null,
    amountMinor: 5n,
    currencyScale: 2,
    debug: false,
    fingerprint: 'a'.repeat(64),
  };
  const cases = [
    [{ appId: 'other' }, 'APP_ENVIRONMENT_MISMATCH', 409],
    [{ environment: 'production' }, 'APP_ENVIRONMENT_MISMATCH', 409],
    [{ currencyScale: 3 }, 'CURRENCY_SCALE_MISMATCH', 409],
    [{ amountMinor: 5 }, 'INVALID_EVENT', 422],
    [{ amountMinor: -5n }, 'INVALID_EVENT', 422],
    [{ fingerprint: 'A'.repeat(64) }, 'INVALID_EVENT', 422],
    [{ debug: 'false' }, 'INVALID_EVENT', 422],
    [{ activity: 'RECONCILIATION', ref: 't1' }, 'INVALID_EVENT', 422],
  ];
  for (const [change, code, status] of cases) {
    assert.throws(() => wallet.apply({ ...event, ...change }), (e) => e.code === code && e.status === status, code);
  }
  assert.deepEqual(wallet.apply(event), { outcome: 'credited', applied: true });
  wallet.close();
});
