// The same fixed JSON route on Node's built-in http module, in one process.
// Usage: node node_http.js [port]; prints the port it listens on.
'use strict';
const http = require('http');

const body = Buffer.from(
  '{"id":7,"name":"Bench Driver","name_short":"BDR","start_no":42,"laps":[31245,30987,31002]}');

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/api/v2/bench') {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length });
    res.end(body);
  } else {
    res.writeHead(404, { 'Content-Length': 0 });
    res.end();
  }
});
server.keepAliveTimeout = 30000;
server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  console.log(server.address().port);
});
