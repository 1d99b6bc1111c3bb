// A Node.js receiver with the service's skip logic, for comparison under the
// same load: HMAC-SHA-256 check, JSON parse, the mention test, and the request
// and outcome log lines on standard error. One process, one thread.
//   PORT=8080 SECRET=s node receiver.js
'use strict';
const http = require('http');
const crypto = require('crypto');

const secret = process.env.SECRET || '';
const port = Number(process.env.PORT || 8080);
const mention = /(^|[^\w@.-])@vorna\b/i;

function pad(n) { return n < 10 ? '0' + n : '' + n; }
function log(line) {
  const d = new Date();
  process.stderr.write(`${d.getFullYear()}/${pad(d.getMonth() + 1)}/${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())} ${line}\n`);
}
function answer(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end(text);
}

http.createServer((req, res) => {
  const event = req.headers['x-gitea-event'] || '';
  const peer = `${req.socket.remoteAddress}:${req.socket.remotePort}`;
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    log(`${req.method} ${req.url} from ${peer} event=${event}`);
    if (req.method !== 'POST') return answer(res, 405, 'method not allowed\n');
    const body = Buffer.concat(chunks);
    const given = Buffer.from(String(req.headers['x-gitea-signature'] || ''), 'utf8');
    const want = Buffer.from(crypto.createHmac('sha256', secret).update(body).digest('hex'), 'utf8');
    if (given.length !== want.length || !crypto.timingSafeEqual(given, want))
      return answer(res, 401, 'invalid signature\n');
    let ev;
    try {
      ev = JSON.parse(body);
    } catch (e) {
      return answer(res, 400, 'invalid JSON\n');
    }
    const text = (ev.comment && ev.comment.body) || (ev.pull_request && ev.pull_request.body) ||
      (ev.issue && ev.issue.body) || '';
    const repo = (ev.repository && ev.repository.full_name) || '';
    const who = (ev.sender && ev.sender.login) || '';
    if (mention.test(text)) {
      log(`[queue] ${event} on ${repo} \u2014 reason=mention (by @${who})`);
      return answer(res, 202, '');
    }
    log(`[skip] ${event}(action=${ev.action}) on ${repo} by @${who} \u2014 no vorna trigger`);
    answer(res, 200, '');
  });
}).listen(port, '127.0.0.1', () => log(`node receiver listening on 127.0.0.1:${port}`));
