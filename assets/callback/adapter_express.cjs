
// Hands the request target exactly as received (path and query) to the handler.
async function kelvrinCallback(req, res) {
  const answer = await handler({ rawTarget: req.originalUrl, method: req.method });
  res.status(answer.status).set(answer.headers).send(answer.body);
}

module.exports = { kelvrinCallback, wallet };

// Mount it for all methods on the exact callback path, for example:
//   const express = require('express');
//   const { kelvrinCallback } = require('./handler.cjs');
//   const app = express();
//   app.all(process.env.KELVRIN_CALLBACK_PATH || '/kelvrin/callback', kelvrinCallback);
