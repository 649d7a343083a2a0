'use strict';
// Kelvrin callback core: verifies and validates one server-to-server callback
// request and turns it into a wallet event for a durable wallet.
// Requires Node.js 22.13 or newer. Uses only the runtime's own crypto module.
//
// Signature rule: HMAC-SHA1 keyed with the App Secret over the UTF-8 bytes of
// the public origin followed by the request target up to (not including) the
// final "&hash="; the 40 hexadecimal digits follow "&hash=" as the last pair.
// Nothing is decoded, reordered or re-serialised before the check.
//
// Every amount is an integer number of minor currency units held as a BigInt.

const crypto = require('node:crypto');

const UID_PATTERN = /^[A-Za-z0-9_-]{1,65}$/;
const ID_PATTERN = /^[A-Za-z0-9_.:-]{1,200}$/;
const AMOUNT_PATTERN = /^-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?$/;
const CALLBACK_PATH_PATTERN = /^\/(?!\/)[^?#\s]*$/;
const SIGNATURE_SUFFIX = /&hash=([0-9A-Fa-f]{40})$/;
const MAX_TARGET_LENGTH = 8192;

// Codes that may reach an HTTP answer; any other failure is answered as a
// temporary storage failure without details.
const ANSWERABLE_CODES = new Set([
  'INVALID_AMOUNT',
  'NEGATIVE_REWARD',
  'AMOUNT_PRECISION',
  'AMOUNT_OUT_OF_BOUNDS',
  'INVALID_REQUEST_TARGET',
  'WRONG_CALLBACK_PATH',
  'INVALID_SIGNATURE',
  'INVALID_ENCODING',
  'DUPLICATE_OR_RESERVED_FIELD',
  'INVALID_USER_ID',
  'INVALID_TRANSACTION_ID',
  'UNSUPPORTED_ACTIVITY',
  'INVALID_DEBUG_FLAG',
  'INVALID_REFERENCE',
  'UNKNOWN_USER',
  'BALANCE_OUT_OF_BOUNDS',
  'APP_ENVIRONMENT_MISMATCH',
  'CURRENCY_SCALE_MISMATCH',
  'INVALID_EVENT',
  'DUPLICATE_CONTENT_CONFLICT',
]);

const REVIEW_REASONS = new Set([
  'ORIGINAL_NOT_OBSERVED',
  'ORIGINAL_MISMATCH',
  'PARTIAL_OR_UNKNOWN_ADJUSTMENT',
  'ORIGINAL_ALREADY_REVERSED',
  'ORIGINAL_ACCOUNT_UNAVAILABLE',
  'INSUFFICIENT_BALANCE',
  'RECONCILIATION_POLICY_REVIEW',
]);

const WALLET_OUTCOMES = new Set(['credited', 'reversed', 'debug', 'duplicate', 'held']);

const ANSWER_HEADERS = Object.freeze({
  'Cache-Control': 'no-store, max-age=0',
  'Content-Type': 'application/json; charset=utf-8',
  Pragma: 'no-cache',
  'X-Content-Type-Options': 'nosniff',
});

class CallbackFailure extends Error {
  constructor(code, status = 422) {
    super(code);
    this.name = 'CallbackFailure';
    this.code = code;
    this.status = status;
  }
}

function validUID(value) {
  return typeof value === 'string' && UID_PATTERN.test(value);
}

function validID(value) {
  return typeof value === 'string' && ID_PATTERN.test(value);
}

// Parses a decimal amount into minor units: at most `scale` fraction digits
// (trailing zeros count), no sign but an optional "-", no leading zeros, no
// exponent, magnitude at most `max`.
function parseMinor(value, scale, max, allowNegative) {
  if (typeof value !== 'string' || value.length > 100 || !AMOUNT_PATTERN.test(value)) {
    throw new CallbackFailure('INVALID_AMOUNT');
  }
  const negative = value.startsWith('-');
  if (negative && !allowNegative) throw new CallbackFailure('NEGATIVE_REWARD');
  const digits = negative ? value.slice(1) : value;
  const dot = digits.indexOf('.');
  const whole = dot < 0 ? digits : digits.slice(0, dot);
  const fraction = dot < 0 ? '' : digits.slice(dot + 1);
  if (fraction.length > scale) throw new CallbackFailure('AMOUNT_PRECISION');
  const magnitude = BigInt(whole) * 10n ** BigInt(scale) + BigInt(fraction.padEnd(scale, '0') || '0');
  if (magnitude > max) throw new CallbackFailure('AMOUNT_OUT_OF_BOUNDS');
  return negative ? -magnitude : magnitude;
}

function trustedOrigin(origin, allowInsecureLocalhost) {
  if (typeof origin !== 'string') return false;
  let url;
  try {
    url = new URL(origin);
  } catch {
    return false;
  }
  if (url.origin !== origin || url.username !== '' || url.password !== '') return false;
  if (url.protocol === 'https:') return true;
  return (
    url.protocol === 'http:' &&
    allowInsecureLocalhost === true &&
    (url.hostname === 'localhost' || url.hostname === '127.0.0.1' || url.hostname === '[::1]')
  );
}

function answer(status, outcome, extra) {
  return {
    status,
    outcome,
    headers: { ...ANSWER_HEADERS },
    body: JSON.stringify({ outcome, ...extra }),
  };
}

function hasControlCharacter(text) {
  for (let i = 0; i < text.length; i++) {
    if (text.charCodeAt(i) <= 0x1f) return true;
  }
  return false;
}

const strictUTF8 = new TextDecoder('utf-8', { fatal: true });

// Form-decodes one query component: "+" is a space, "%XX" a byte, and the
// bytes must be valid UTF-8.
function decodeComponent(text) {
  const bytes = [];
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '%') {
      bytes.push(parseInt(text.slice(i + 1, i + 3), 16));
      i += 2;
    } else if (c === '+') {
      bytes.push(0x20);
    } else {
      for (const b of Buffer.from(c, 'utf8')) bytes.push(b);
    }
  }
  try {
    return strictUTF8.decode(Uint8Array.from(bytes));
  } catch {
    throw new CallbackFailure('INVALID_ENCODING', 400);
  }
}

function sha256Hex(text) {
  return crypto.createHash('sha256').update(text, 'utf8').digest('hex');
}

function createCallbackHandler(options) {
  const o = options || {};
  if (!validID(o.appId) || !validID(o.environment)) {
    throw new Error('Explicit appId and environment required');
  }
  if (typeof o.secret !== 'string' || o.secret === '') throw new Error('App Secret required');
  if (!Number.isInteger(o.currencyScale) || o.currencyScale < 0 || o.currencyScale > 6) {
    throw new Error('currencyScale must be an integer from 0 through 6');
  }
  if (typeof o.maxRewardMinor !== 'bigint' || o.maxRewardMinor <= 0n) {
    throw new Error('maxRewardMinor must be a positive BigInt');
  }
  if (!o.wallet || typeof o.wallet.apply !== 'function') {
    throw new Error('Durable wallet adapter required');
  }
  const allowInsecureLocalhost = o.allowInsecureLocalhost === true;
  if (!trustedOrigin(o.publicOrigin, allowInsecureLocalhost)) {
    throw new Error('publicOrigin must be a trusted HTTPS origin without path, credentials, or trailing slash');
  }
  if (typeof o.callbackPath !== 'string' || !CALLBACK_PATH_PATTERN.test(o.callbackPath)) {
    throw new Error('Explicit absolute callbackPath required');
  }

  const appId = o.appId;
  const environment = o.environment;
  const secret = o.secret;
  const publicOrigin = o.publicOrigin;
  const callbackPath = o.callbackPath;
  const currencyScale = o.currencyScale;
  const maxRewardMinor = o.maxRewardMinor;
  const wallet = o.wallet;

  async function handle(request) {
    const method = request && request.method !== undefined ? request.method : 'GET';
    if (method !== 'GET') return answer(405, 'METHOD_NOT_ALLOWED', {});
    const target = request ? request.rawTarget : undefined;

    if (
      typeof target !== 'string' ||
      target.length > MAX_TARGET_LENGTH ||
      /\s/.test(target) ||
      target.includes('#') ||
      hasControlCharacter(target)
    ) {
      throw new CallbackFailure('INVALID_REQUEST_TARGET', 400);
    }

    const question = target.indexOf('?');
    if (question < 0 || target.slice(0, question) !== callbackPath) {
      throw new CallbackFailure('WRONG_CALLBACK_PATH', 400);
    }

    const signature = SIGNATURE_SUFFIX.exec(target);
    if (!signature) throw new CallbackFailure('INVALID_SIGNATURE', 403);
    const signedEnd = target.length - signature[0].length;
    if (signedEnd < question) throw new CallbackFailure('INVALID_SIGNATURE', 403);
    const expected = crypto
      .createHmac('sha1', secret)
      .update(Buffer.from(publicOrigin + target.slice(0, signedEnd), 'utf8'))
      .digest();
    const given = Buffer.from(signature[1], 'hex');
    if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) {
      throw new CallbackFailure('INVALID_SIGNATURE', 403);
    }

    const query = target.slice(question + 1, signedEnd);
    if (/%(?![0-9A-Fa-f]{2})/.test(query)) throw new CallbackFailure('INVALID_ENCODING', 400);
    const rawPairs = query === '' ? [] : query.split('&');
    const decoded = rawPairs.map((pair) => {
      const eq = pair.indexOf('=');
      const key = eq < 0 ? pair : pair.slice(0, eq);
      const value = eq < 0 ? '' : pair.slice(eq + 1);
      return [decodeComponent(key), decodeComponent(value)];
    });

    const params = new Map();
    for (const [key, value] of decoded) {
      if (key === '' || key === 'hash' || params.has(key)) {
        throw new CallbackFailure('DUPLICATE_OR_RESERVED_FIELD', 400);
      }
      params.set(key, value);
    }

    const uid = params.get('uid');
    if (!validUID(uid)) throw new CallbackFailure('INVALID_USER_ID', 422);
    const tx = params.get('tx');
    if (!validID(tx)) throw new CallbackFailure('INVALID_TRANSACTION_ID', 422);
    const activity = params.get('activity_type');
    if (activity !== 'COMPLETE' && activity !== 'RECONCILIATION') {
      throw new CallbackFailure('UNSUPPORTED_ACTIVITY', 422);
    }
    let debug = false;
    if (params.has('debug')) {
      const flag = params.get('debug');
      if (flag !== 'true' && flag !== 'false') throw new CallbackFailure('INVALID_DEBUG_FLAG', 422);
      debug = flag === 'true';
    }

    const refText = params.get('ref');
    const ref = refText === undefined || refText === '' ? null : refText;
    if (ref !== null && !validID(ref)) throw new CallbackFailure('INVALID_REFERENCE', 422);
    if (activity === 'RECONCILIATION' && (ref === null || ref === tx)) {
      throw new CallbackFailure('INVALID_REFERENCE', 422);
    }

    const amountMinor = parseMinor(params.get('val'), currencyScale, maxRewardMinor, activity === 'RECONCILIATION');

    const sorted = [...params.entries()].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    const fingerprint = sha256Hex(JSON.stringify(sorted));

    const result = await wallet.apply({
      appId,
      environment,
      uid,
      tx,
      activity,
      ref,
      amountMinor,
      currencyScale,
      debug,
      fingerprint,
    });
    if (!result || typeof result !== 'object' || !WALLET_OUTCOMES.has(result.outcome)) {
      throw new Error('wallet returned an unknown outcome');
    }

    const extra = { applied: result.applied === true };
    if (result.reason !== undefined && result.reason !== null) {
      extra.reason = REVIEW_REASONS.has(result.reason) ? result.reason : 'REVIEW_REQUIRED';
    }
    const outcome = result.outcome === 'held' ? 'REVIEW_REQUIRED' : result.outcome.toUpperCase();
    return answer(200, outcome, extra);
  }

  return async function callbackHandler(request) {
    try {
      return await handle(request);
    } catch (err) {
      if (
        err instanceof CallbackFailure &&
        ANSWERABLE_CODES.has(err.code) &&
        Number.isInteger(err.status) &&
        err.status >= 400 &&
        err.status <= 599
      ) {
        return answer(err.status, err.code, {});
      }
      return answer(503, 'TEMPORARY_STORAGE_FAILURE', {});
    }
  };
}

module.exports = { createCallbackHandler, CallbackFailure, parseMinor, validUID, validID };
