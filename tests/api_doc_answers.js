// Checks a running server's answers against its own OpenAPI document with a JSON Schema
// 2020-12 validator (ajv): the race-event examples against "Interface.Wrapper" (and the
// intake takes each one that the schema takes and refuses each one it refuses, with an
// answer the POST operation documents), then real answers of every GET endpoint against
// the schema of the documented response.
//
//   node tests/api_doc_answers.js http://127.0.0.1:3000 <event id> <season id>
//
// The database holds the track 1 and the season <season id> that covers <event id>; the
// examples create everything else. Prints one line per failure and exits 1 when any.

'use strict';

const Ajv2020 = require('ajv/dist/2020');
const cases = require('./api_doc_cases');

const [base, eventArg, seasonArg] = process.argv.slice(2);
const E = Number(eventArg);
const SEASON = Number(seasonArg);
const { examples, refused, requests } = cases(E, SEASON);
const failures = [];
const fail = (msg) => failures.push(msg);

function validatorFor(doc) {
  const ajv = new Ajv2020({ allErrors: true, allowUnionTypes: true, strictTuples: false });
  // The document only says how wide an integer is; the checks hold an answer to it.
  ajv.addFormat('int32', { type: 'number', validate: (n) => Number.isInteger(n) && n >= -(2 ** 31) && n < 2 ** 31 });
  ajv.addFormat('int64', { type: 'number', validate: (n) => Number.isInteger(n) });
  // The rest of the document is not schema; it only holds the schemas the references reach.
  for (const k of ['openapi', 'info', 'paths', 'components']) ajv.addKeyword(k);
  ajv.addSchema({ ...doc, $id: 'urn:quorvel:doc' });
  const cache = new Map();
  return (pointer) => {
    if (!cache.has(pointer)) {
      const fragment = pointer
        .split('/')
        .map((p) => encodeURIComponent(p))
        .join('/');
      cache.set(pointer, ajv.compile({ $ref: 'urn:quorvel:doc#' + fragment }));
    }
    return cache.get(pointer);
  };
}

const esc = (s) => s.replace(/~/g, '~0').replace(/\//g, '~1');

// Requests that the intake refuses before or in its handlers: name, content type, body, the
// answer's status. The example event start and the first example lap, posted again, are
// already stored.
function refusedRequests() {
  const lap = JSON.stringify(examples()[3]);
  return [
    ['an event started twice', 'application/json', JSON.stringify(examples()[1]), 409],
    ['a lap posted twice', 'application/json', lap, 409],
    ['a body that is not JSON', 'application/json', '{"time": ', 400],
    ['a body longer than 2 MiB', 'application/json', ' '.repeat(2097153), 413],
    ['a body sent as text', 'text/plain', lap, 415],
    ['a body that is no envelope', 'application/json', '[]', 422],
  ];
}

async function post(body, type = 'application/json') {
  const res = await fetch(base + '/api/v2/events', {
    method: 'POST',
    headers: { 'content-type': type },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { status: res.status, type: res.headers.get('content-type'), text: await res.text() };
}

async function main() {
  const doc = await (await fetch(base + '/api/openapi.json')).json();
  const validator = validatorFor(doc);
  const errors = (v) => JSON.stringify(v.errors);

  const wrapper = validator('/components/schemas/Interface.Wrapper');
  const posted = new Set();
  for (const body of examples()) {
    if (!wrapper(body)) fail(`example ${body.event_type} does not fit Interface.Wrapper: ${errors(wrapper)}`);
    const res = await post(body);
    if (res.status !== 200) fail(`example ${body.event_type}: intake answered ${res.status} ${res.text}`);
    posted.add(body.event_type);
  }
  const tags = doc.components.schemas['Interface.Event.Type'].oneOf.map((i) => i.properties.event_type.enum[0]);
  for (const tag of tags) if (!posted.has(tag)) fail(`no example of ${tag}`);

  // A refusal is an answer that the POST operation documents, with its content type and schema.
  const postResponses = doc.paths['/api/v2/events'].post.responses;
  const checkRefusal = (name, res) => {
    const response = postResponses[String(res.status)];
    if (res.status === 200 || !response) {
      fail(`refused example "${name}": intake answered ${res.status}, which POST /api/v2/events does not document as a refusal`);
      return;
    }
    const [media] = Object.keys(response.content);
    if (!res.type || !res.type.startsWith(media)) fail(`refused example "${name}": content type ${res.type}, documented ${media}`);
    const check = validator(`/paths/${esc('/api/v2/events')}/post/responses/${res.status}/content/${esc(media)}/schema`);
    if (!check(res.text)) fail(`refused example "${name}": answer does not fit: ${errors(check)}`);
  };
  for (const [name, body] of refused) {
    if (wrapper(body)) fail(`refused example "${name}" fits Interface.Wrapper`);
    checkRefusal(name, await post(body));
  }
  for (const [name, type, body, status] of refusedRequests()) {
    const res = await post(body, type);
    if (res.status !== status) fail(`refused example "${name}": status ${res.status}, expected ${status}: ${res.text}`);
    checkRefusal(name, res);
  }

  const answered = new Set();
  for (const [target, path, status] of requests()) {
    const res = await fetch(base + target);
    const body = await res.text();
    if (res.status !== status) {
      fail(`GET ${target}: status ${res.status}, expected ${status}: ${body.slice(0, 200)}`);
      continue;
    }
    const response = doc.paths[path]?.get?.responses?.[String(status)];
    if (!response) {
      fail(`GET ${target}: ${path} documents no ${status} answer`);
      continue;
    }
    const [media] = Object.keys(response.content);
    const pointer = `/paths/${esc(path)}/get/responses/${status}/content/${esc(media)}/schema`;
    const type = res.headers.get('content-type');
    let value = body;
    if (media === 'application/json') {
      if (!type || !type.startsWith('application/json')) fail(`GET ${target}: content type ${type}`);
      value = JSON.parse(body);
    } else if (type && !type.startsWith(media)) {
      fail(`GET ${target}: content type ${type}, documented ${media}`);
    }
    const check = validator(pointer);
    if (!check(value)) fail(`GET ${target}: answer does not fit ${pointer}: ${errors(check)}\n  ${body.slice(0, 300)}`);
    if (status === 200) answered.add(path);
  }
  for (const [path, item] of Object.entries(doc.paths))
    if (item.get && !answered.has(path)) fail(`no 200 answer of GET ${path} was checked`);

  for (const f of failures) console.log(f);
  console.log(
    JSON.stringify({
      examples: posted.size,
      refused: refused.length + refusedRequests().length,
      answers: requests().length,
      failures: failures.length,
    }),
  );
  process.exit(failures.length ? 1 : 0);
}

main().catch((e) => {
  console.log('error: ' + (e.stack || e));
  process.exit(2);
});
