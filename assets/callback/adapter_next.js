
export const dynamic = 'force-dynamic';
export const runtime = 'nodejs';

// Test that your host preserves rewrites and the exact encoding of the query
// before relying on this route. The signing origin always comes from
// PUBLIC_BASE_URL, never from request headers.
export async function GET(request) {
  const url = request.url;
  const scheme = url.indexOf('://');
  const slash = scheme < 0 ? -1 : url.indexOf('/', scheme + 3);
  const rawTarget = slash < 0 ? '' : url.slice(slash);
  const answer = await handler({ rawTarget, method: 'GET' });
  return new Response(answer.body, { status: answer.status, headers: answer.headers });
}
