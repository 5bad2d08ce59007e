// The server a user might write instead of the cloud's API for GET /api/me: Node's own `http`
// module and a map from bearer token to the answer's body, held in memory.
//
// Usage: node cloud_api_node_server.mjs PORT TOKENS.json
// TOKENS.json holds an object from token text to the body of its answer. Prints "listening"
// once it accepts connections.
import fs from 'node:fs';
import http from 'node:http';

const [port, tokensFile] = process.argv.slice(2);
const tokens = new Map(Object.entries(JSON.parse(fs.readFileSync(tokensFile, 'utf8'))));

http
  .createServer((request, response) => {
    const authorization = request.headers.authorization || '';
    const body =
      request.method === 'GET' && request.url === '/api/me' && authorization.startsWith('Bearer ')
        ? tokens.get(authorization.slice(7))
        : undefined;
    const [status, type, text] =
      body === undefined
        ? [401, 'text/plain; charset=utf-8', 'not signed in']
        : [200, 'application/json', body];
    response.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(text) });
    response.end(text);
  })
  .listen(Number(port), '127.0.0.1', () => console.log('listening'));
