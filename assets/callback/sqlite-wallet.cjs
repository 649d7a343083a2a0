'use strict';
// Kelvrin durable callback wallet on the runtime's built-in SQLite module.
// Requires Node.js 22.13 or newer and a database file on persistent local
// disk shared by every server process (never ephemeral or serverless
// storage; separate replicas with their own files are not supported).
//
// Credits each user exactly once per transaction id, keeps receipts and a
// ledger, and holds reconciliations for review unless the policy is
// "full-reversal". Amounts are BigInt minor units stored as decimal text.
// Accounts are never created from callbacks: provision them from your own
// server or admin workflow with addAccount().

const { DatabaseSync } = require('node:sqlite');
const { CallbackFailure, validUID, validID } = require('./core.cjs');

const DEFAULT_MAX_BALANCE_MINOR = 9000000000000000000n;
const FINGERPRINT_PATTERN = /^[0-9a-f]{64}$/;

const SCHEMA = `
CREATE TABLE IF NOT EXISTS wallet_metadata (
  app TEXT NOT NULL,
  environment TEXT NOT NULL,
  currency_scale INTEGER NOT NULL,
  PRIMARY KEY (app, environment)
);
CREATE TABLE IF NOT EXISTS accounts (
  app TEXT NOT NULL,
  environment TEXT NOT NULL,
  uid TEXT NOT NULL,
  balance_minor TEXT NOT NULL,
  PRIMARY KEY (app, environment, uid)
);
CREATE TABLE IF NOT EXISTS receipts (
  app TEXT NOT NULL,
  environment TEXT NOT NULL,
  namespace TEXT NOT NULL CHECK (namespace IN ('live', 'debug')),
  tx TEXT NOT NULL,
  uid TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  activity TEXT NOT NULL,
  ref TEXT,
  amount_minor TEXT NOT NULL,
  currency_scale INTEGER NOT NULL,
  outcome TEXT NOT NULL,
  reason TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (app, environment, namespace, tx)
);
CREATE TABLE IF NOT EXISTS ledger (
  app TEXT NOT NULL,
  environment TEXT NOT NULL,
  tx TEXT NOT NULL,
  uid TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('CREDIT', 'REVERSAL')),
  amount_minor TEXT NOT NULL,
  ref TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (app, environment, tx),
  FOREIGN KEY (app, environment, uid) REFERENCES accounts (app, environment, uid)
);
CREATE UNIQUE INDEX IF NOT EXISTS one_reversal_per_credit
  ON ledger (app, environment, ref) WHERE kind = 'REVERSAL';
CREATE TABLE IF NOT EXISTS review_actions (
  id INTEGER PRIMARY KEY,
  app TEXT NOT NULL,
  environment TEXT NOT NULL,
  tx TEXT NOT NULL,
  actor TEXT NOT NULL,
  outcome TEXT NOT NULL,
  reason TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
`;

function validScale(scale) {
  return Number.isInteger(scale) && scale >= 0 && scale <= 6;
}

function held(reason) {
  return { outcome: 'held', applied: false, reason };
}

class SQLiteWallet {
  constructor(options) {
    const o = options || {};
    const reconciliationPolicy = o.reconciliationPolicy === undefined ? 'review' : o.reconciliationPolicy;
    const maxBalanceMinor = o.maxBalanceMinor === undefined ? DEFAULT_MAX_BALANCE_MINOR : o.maxBalanceMinor;
    if (typeof o.filename !== 'string' || o.filename === '' || o.filename === ':memory:') {
      throw new Error('A persistent SQLite filename is required');
    }
    if (!validID(o.appId) || !validID(o.environment)) throw new Error('Explicit app/environment required');
    if (!validScale(o.currencyScale)) throw new Error('Explicit currencyScale from 0 through 6 required');
    if (reconciliationPolicy !== 'review' && reconciliationPolicy !== 'full-reversal') {
      throw new Error('Unknown reconciliation policy');
    }
    if (typeof maxBalanceMinor !== 'bigint' || maxBalanceMinor <= 0n) throw new Error('Invalid balance bound');

    this.appId = o.appId;
    this.environment = o.environment;
    this.currencyScale = o.currencyScale;
    this.reconciliationPolicy = reconciliationPolicy;
    this.maxBalanceMinor = maxBalanceMinor;

    this.db = new DatabaseSync(o.filename);
    try {
      this.db.exec('PRAGMA foreign_keys = ON');
      this.db.exec('PRAGMA busy_timeout = 5000');
      this.db.exec('PRAGMA journal_mode = WAL');
      this.db.exec(SCHEMA);
      this._transaction(() => {
        const meta = this.db
          .prepare('SELECT currency_scale FROM wallet_metadata WHERE app = ? AND environment = ?')
          .get(this.appId, this.environment);
        if (meta) {
          if (Number(meta.currency_scale) !== this.currencyScale) {
            throw new Error('Currency scale change requires an explicit reviewed migration');
          }
          return;
        }
        const existing = this.db
          .prepare('SELECT 1 AS present FROM accounts WHERE app = ? AND environment = ? LIMIT 1')
          .get(this.appId, this.environment);
        if (existing) {
          throw new Error('Existing wallet without currency metadata requires an explicit reviewed migration');
        }
        this.db
          .prepare('INSERT INTO wallet_metadata (app, environment, currency_scale) VALUES (?, ?, ?)')
          .run(this.appId, this.environment, this.currencyScale);
      });
    } catch (err) {
      this.db.close();
      throw err;
    }
  }

  _transaction(fn) {
    this.db.exec('BEGIN IMMEDIATE');
    try {
      const result = fn();
      this.db.exec('COMMIT');
      return result;
    } catch (err) {
      try {
        this.db.exec('ROLLBACK');
      } catch {
        // The transaction is already gone; the original error matters.
      }
      throw err;
    }
  }

  _account(uid) {
    return this.db
      .prepare('SELECT balance_minor FROM accounts WHERE app = ? AND environment = ? AND uid = ?')
      .get(this.appId, this.environment, uid);
  }

  _receipt(namespace, tx) {
    const row = this.db
      .prepare(
        'SELECT app, environment, namespace, tx, uid, fingerprint, activity, ref, amount_minor, ' +
          'currency_scale, outcome, reason, created_at FROM receipts ' +
          'WHERE app = ? AND environment = ? AND namespace = ? AND tx = ?',
      )
      .get(this.appId, this.environment, namespace, tx);
    return row ? { ...row, currency_scale: Number(row.currency_scale) } : null;
  }

  _writeLedger(uid, tx, kind, amountMinor, ref) {
    const account = this._account(uid);
    if (!account) throw new CallbackFailure('UNKNOWN_USER', 404);
    const next = BigInt(account.balance_minor) + amountMinor;
    if (next < 0n || next > this.maxBalanceMinor) throw new CallbackFailure('BALANCE_OUT_OF_BOUNDS', 422);
    this.db
      .prepare(
        'INSERT INTO ledger (app, environment, tx, uid, kind, amount_minor, ref) VALUES (?, ?, ?, ?, ?, ?, ?)',
      )
      .run(this.appId, this.environment, tx, uid, kind, amountMinor.toString(), ref);
    this.db
      .prepare('UPDATE accounts SET balance_minor = ? WHERE app = ? AND environment = ? AND uid = ?')
      .run(next.toString(), this.appId, this.environment, uid);
  }

  // Reverses the live credit named by `ref` for `uid` when it is intact;
  // otherwise holds with the reason.
  _reverse(uid, tx, ref, amountMinor, currencyScale) {
    const original = this._receipt('live', ref);
    if (!original) return held('ORIGINAL_NOT_OBSERVED');
    if (original.activity !== 'COMPLETE' || original.outcome !== 'credited' || original.uid !== uid) {
      return held('ORIGINAL_MISMATCH');
    }
    const originalAmount = BigInt(original.amount_minor);
    const magnitude = amountMinor < 0n ? -amountMinor : amountMinor;
    if (original.currency_scale !== currencyScale || originalAmount <= 0n || originalAmount !== magnitude) {
      return held('PARTIAL_OR_UNKNOWN_ADJUSTMENT');
    }
    const reversed = this.db
      .prepare("SELECT 1 AS present FROM ledger WHERE app = ? AND environment = ? AND ref = ? AND kind = 'REVERSAL'")
      .get(this.appId, this.environment, ref);
    if (reversed) return held('ORIGINAL_ALREADY_REVERSED');
    const account = this._account(uid);
    if (!account) return held('ORIGINAL_ACCOUNT_UNAVAILABLE');
    if (BigInt(account.balance_minor) < originalAmount) return held('INSUFFICIENT_BALANCE');
    this._writeLedger(uid, tx, 'REVERSAL', -originalAmount, ref);
    return { outcome: 'reversed', applied: true };
  }

  _checkEvent(e) {
    const bad = () => new CallbackFailure('INVALID_EVENT', 422);
    if (!validUID(e.uid) || !validID(e.tx)) throw bad();
    if (typeof e.amountMinor !== 'bigint') throw bad();
    if (e.activity !== 'COMPLETE' && e.activity !== 'RECONCILIATION') throw bad();
    if (typeof e.debug !== 'boolean' || !validScale(e.currencyScale)) throw bad();
    if (e.ref !== null && e.ref !== undefined && !validID(e.ref)) throw bad();
    if (e.activity === 'RECONCILIATION' && (!validID(e.ref) || e.ref === e.tx)) throw bad();
    if (typeof e.fingerprint !== 'string' || !FINGERPRINT_PATTERN.test(e.fingerprint)) throw bad();
    if (e.activity === 'COMPLETE' && e.amountMinor < 0n) throw bad();
  }

  apply(event) {
    if (!event || typeof event !== 'object') throw new CallbackFailure('INVALID_EVENT', 422);
    if (event.appId !== this.appId || event.environment !== this.environment) {
      throw new CallbackFailure('APP_ENVIRONMENT_MISMATCH', 409);
    }
    if (event.currencyScale !== this.currencyScale) throw new CallbackFailure('CURRENCY_SCALE_MISMATCH', 409);
    this._checkEvent(event);
    const namespace = event.debug ? 'debug' : 'live';
    const ref = event.ref === undefined || event.ref === '' ? null : event.ref;

    return this._transaction(() => {
      const existing = this._receipt(namespace, event.tx);
      if (existing) {
        if (existing.fingerprint !== event.fingerprint) throw new CallbackFailure('DUPLICATE_CONTENT_CONFLICT', 409);
        if (existing.outcome === 'held') return held(existing.reason);
        return { outcome: 'duplicate', applied: false };
      }
      if (!event.debug && !this._account(event.uid)) throw new CallbackFailure('UNKNOWN_USER', 404);

      let result;
      if (event.debug) {
        result = { outcome: 'debug', applied: false };
      } else if (event.activity === 'COMPLETE') {
        this._writeLedger(event.uid, event.tx, 'CREDIT', event.amountMinor, ref);
        result = { outcome: 'credited', applied: true };
      } else if (this.reconciliationPolicy === 'full-reversal') {
        result = this._reverse(event.uid, event.tx, ref, event.amountMinor, event.currencyScale);
      } else {
        result = held('RECONCILIATION_POLICY_REVIEW');
      }

      this.db
        .prepare(
          'INSERT INTO receipts (app, environment, namespace, tx, uid, fingerprint, activity, ref, ' +
            'amount_minor, currency_scale, outcome, reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)',
        )
        .run(
          this.appId,
          this.environment,
          namespace,
          event.tx,
          event.uid,
          event.fingerprint,
          event.activity,
          ref,
          event.amountMinor.toString(),
          event.currencyScale,
          result.outcome,
          result.reason === undefined ? null : result.reason,
        );
      return result;
    });
  }

  // For the publisher's own reviewed administrative workflow only, never for
  // HTTP input: retries the reversal of a held live reconciliation.
  resolveHeld(tx, options) {
    const o = options || {};
    if (!validID(o.actor)) throw new CallbackFailure('REVIEW_ACTOR_REQUIRED', 422);
    return this._transaction(() => {
      const receipt = this._receipt('live', tx);
      if (!receipt || receipt.fingerprint !== o.expectedFingerprint) throw new CallbackFailure('STALE_REVIEW', 409);
      if (receipt.outcome !== 'held') return { outcome: 'duplicate', applied: false };
      const result = this._reverse(
        receipt.uid,
        receipt.tx,
        receipt.ref,
        BigInt(receipt.amount_minor),
        receipt.currency_scale,
      );
      const reason = result.reason === undefined ? null : result.reason;
      this.db
        .prepare(
          'UPDATE receipts SET outcome = ?, reason = ? WHERE app = ? AND environment = ? AND namespace = ? AND tx = ?',
        )
        .run(result.outcome, reason, this.appId, this.environment, 'live', receipt.tx);
      this.db
        .prepare(
          'INSERT INTO review_actions (app, environment, tx, actor, outcome, reason) VALUES (?, ?, ?, ?, ?, ?)',
        )
        .run(this.appId, this.environment, receipt.tx, o.actor, result.outcome, reason);
      return result;
    });
  }

  addAccount(uid, initialBalanceMinor = 0n) {
    // Amounts are BigInt minor units only: a Number would be a silent unit
    // or precision mistake.
    const initial = initialBalanceMinor;
    if (!validUID(uid) || typeof initial !== 'bigint' || initial < 0n || initial > this.maxBalanceMinor) {
      throw new Error('Invalid account');
    }
    this.db
      .prepare('INSERT INTO accounts (app, environment, uid, balance_minor) VALUES (?, ?, ?, ?)')
      .run(this.appId, this.environment, uid, initial.toString());
  }

  getBalance(uid) {
    const account = this._account(uid);
    return account ? BigInt(account.balance_minor) : null;
  }

  getReceipt(tx, namespace = 'live') {
    return this._receipt(namespace, tx);
  }

  close() {
    this.db.close();
  }
}

module.exports = { SQLiteWallet };
