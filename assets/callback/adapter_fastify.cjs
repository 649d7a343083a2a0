
// Registers the handler for all methods on the callback path; the raw request
// URL (path and query exactly as received) is the signed target.
async function kelvrinCallbackRoutes(fastify) {
  fastify.all(callbackPath, async (request, reply) => {
    const answer = await handler({ rawTarget: request.raw.url, method: request.method });
    return reply.code(answer.status).headers(answer.headers).send(answer.body);
  });
}

module.exports = { kelvrinCallbackRoutes, wallet };

// Register it, for example:
//   fastify.register(require('./handler.cjs').kelvrinCallbackRoutes);
