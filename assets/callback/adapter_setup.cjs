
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
