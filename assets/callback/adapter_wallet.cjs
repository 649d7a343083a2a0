
const handler = createCallbackHandler({
  appId,
  environment,
  secret: appSecret,
  publicOrigin,
  callbackPath,
  currencyScale,
  maxRewardMinor,
  // The wallet file is created only once every setting has been checked
  // (the handler's own checks among them): a refused start leaves no file.
  wallet: { apply: (...event) => wallet.apply(...event) },
  allowInsecureLocalhost,
});
const wallet = new SQLiteWallet({
  filename: walletFile,
  appId,
  environment,
  currencyScale,
  reconciliationPolicy,
});
