// Checks a running server's answers against its own OpenAPI document with a JSON Schema
// 2020-12 validator (ajv): the race-event examples against "Interface.Wrapper" (and the
// intake takes each one that the schema takes and refuses each one it refuses), then every
// answer, the posts' and those of a table of GET requests (successes and refusals of every
// route), against the document: its status is documented, it is sent with a media type the
// answer documents, or without a Content-Type where the answer documents no content, and its
// body fits the schema (or, without content, is the text the description gives). The
// parameters of each GET request that is served must fit the document too.
//
//   node tests/api_doc_answers.js http://127.0.0.1:3000 <event id> <season id> [trackless]
//
// The database holds the track 1 and the season <season id> that covers <event id>; the
// examples create everything else. With "trackless", the database holds no track and nothing
// else, and only the requests of that state are sent. Prints one line per failure, then the
// figures (answers checked, how many of them the document does not describe, served requests
// it refuses), and exits 1 when any failure.

'use strict';

const Ajv2020 = require('ajv/dist/2020');
const cases = require('./api_doc_cases');

const [base, eventArg, seasonArg, mode] = process.argv.slice(2);
const E = Number(eventArg);
const SEASON = Number(seasonArg);
const { examples, refused, requests, trackless } = cases(E, SEASON);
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

// The media type of a Content-Type value without its parameters; null for none.
const essence = (type) => (type ? type.split(';')[0].trim().toLowerCase() : null);

// Why the document does not describe the answer `res` ({status, type, text}) of `method` on
// `path`, or null when it does. A response without content is sent without a Content-Type
// (or with one that its description names), and its description quotes its text (or calls
// it empty); a response with content is sent as one of its media types, and the body fits
// that one's schema.
function undescribed(doc, validator, method, path, res) {
  const op = doc.paths[path]?.[method];
  if (!op) return `the document has no ${method} operation on ${path}`;
  const status = String(res.status);
  const response = op.responses[status];
  if (!response) return `the operation documents no ${status} answer`;
  const sent = essence(res.type);
  const documented = Object.keys(response.content ?? {});
  if (documented.length === 0) {
    if (sent && !response.description.includes(sent)) return `sent as ${res.type}, documented without content`;
    const given = res.text === '' ? /empty/i.test(response.description) : response.description.includes(`"${res.text}"`);
    if (!given) return `the description ${JSON.stringify(response.description)} does not give the text ${JSON.stringify(res.text)}`;
    return null;
  }
  const media = documented.find((m) => essence(m) === sent);
  if (!media) return `sent ${sent ? 'as ' + res.type : 'without a Content-Type'}, documented as ${documented.join(', ')}`;
  let value = res.text;
  if (sent === 'application/json') {
    try {
      value = JSON.parse(res.text);
    } catch (e) {
      return `the body is no JSON: ${e.message}`;
    }
  }
  const check = validator(`/paths/${esc(path)}/${method}/responses/${status}/content/${esc(media)}/schema`);
  if (!check(value)) return `the body does not fit ${media}: ${JSON.stringify(check.errors)}`;
  return null;
}

// Why the parameters of GET `path` refuse the request `target`, or null when they take it: a
// required one missing, one that is no list given twice, a value that does not fit (decimal
// text is checked as the number it writes).
function refusedRequest(doc, validator, path, target) {
  const url = new URL(target, base);
  const fromPath = {};
  const actual = url.pathname.split('/');
  path.split('/').forEach((segment, i) => {
    const name = /^\{(.+)\}$/.exec(segment);
    if (name) fromPath[name[1]] = [decodeURIComponent(actual[i])];
  });
  const number = (v) => (/^[+-]?[0-9]+$/.test(v) ? Number(v) : v);
  const parameters = doc.paths[path].get.parameters ?? [];
  for (const [i, p] of parameters.entries()) {
    const values = p.in === 'path' ? fromPath[p.name] ?? [] : url.searchParams.getAll(p.name);
    if (values.length === 0) {
      if (p.required) return `${p.name} is required`;
      continue;
    }
    const list = p.schema.type === 'array';
    if (!list && values.length > 1) return `${p.name} is given ${values.length} times`;
    const check = validator(`/paths/${esc(path)}/get/parameters/${i}/schema`);
    if (check(list ? values.map(number) : number(values[0]))) continue;
    const why = JSON.stringify(check.errors);
    if (!check(list ? values : values[0])) return `${p.name}=${values.join(',')} does not fit: ${why}`;
  }
  return null;
}

// Requests that the intake refuses before or in its handlers: name, content type, body, the
// answer's status. The example event start, the first example status change and the first
// example lap, posted again, are already stored.
function refusedRequests() {
  const lap = JSON.stringify(examples()[3]);
  const farStart = { ...examples()[1], event_data: { ...examples()[1].event_data, event_id: 971890963200000 } };
  return [
    ['an event started twice', 'application/json', JSON.stringify(examples()[1]), 409],
    ['a status change posted twice', 'application/json', JSON.stringify(examples()[2]), 409],
    ['a lap posted twice', 'application/json', lap, 409],
    ['an event start past the calendar', 'application/json', JSON.stringify(farStart), 422],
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

async function get(target) {
  const res = await fetch(base + target);
  return { status: res.status, type: res.headers.get('content-type'), text: await res.text() };
}

async function main() {
  const doc = await (await fetch(base + '/api/openapi.json')).json();
  const validator = validatorFor(doc);
  const errors = (v) => JSON.stringify(v.errors);
  const figures = { answers: 0, undescribed: 0, refusedServed: 0 };
  // Every answer is checked against the document; `name` says which request it answers.
  const check = (method, path, name, res) => {
    ++figures.answers;
    const why = undescribed(doc, validator, method, path, res);
    if (why) {
      ++figures.undescribed;
      fail(`undescribed: ${method.toUpperCase()} ${name}: ${res.status}: ${why}\n  ${res.text.slice(0, 200)}`);
    }
  };
  const checkPosts = async (list) => {
    for (const [name, type, body, status] of list) {
      const res = await post(body, type);
      if (res.status !== status) fail(`POST "${name}": status ${res.status}, expected ${status}: ${res.text}`);
      check('post', '/api/v2/events', `"${name}"`, res);
    }
  };
  const checkGets = async (list) => {
    const answered = new Set();
    for (const [target, path, status] of list) {
      const res = await get(target);
      if (res.status !== status) fail(`GET ${target}: status ${res.status}, expected ${status}: ${res.text.slice(0, 200)}`);
      check('get', path, target, res);
      if (res.status === 200 && doc.paths[path]?.get) {
        const why = refusedRequest(doc, validator, path, target);
        if (why) {
          ++figures.refusedServed;
          fail(`served, but the document refuses GET ${target}: ${why}`);
        }
        answered.add(path);
      }
    }
    return answered;
  };

  const posted = new Set();
  if (mode === 'trackless') {
    const { requests: gets, posts } = trackless();
    await checkGets(gets);
    await checkPosts(posts);
  } else {
    const wrapper = validator('/components/schemas/Interface.Wrapper');
    for (const body of examples()) {
      if (!wrapper(body)) fail(`example ${body.event_type} does not fit Interface.Wrapper: ${errors(wrapper)}`);
      const res = await post(body);
      if (res.status !== 200) fail(`example ${body.event_type}: intake answered ${res.status} ${res.text}`);
      check('post', '/api/v2/events', `example ${body.event_type}`, res);
      posted.add(body.event_type);
    }
    const tags = doc.components.schemas['Interface.Event.Type'].oneOf.map((i) => i.properties.event_type.enum[0]);
    for (const tag of tags) if (!posted.has(tag)) fail(`no example of ${tag}`);

    // Bodies the schema refuses are refused by the intake too, with an answer it documents.
    for (const [name, body] of refused) {
      if (wrapper(body)) fail(`refused example "${name}" fits Interface.Wrapper`);
      const res = await post(body);
      if (res.status === 200) fail(`refused example "${name}": intake answered 200`);
      check('post', '/api/v2/events', `refused example "${name}"`, res);
    }
    await checkPosts(refusedRequests());

    const answered = await checkGets(requests());
    for (const [path, item] of Object.entries(doc.paths))
      if (item.get && !answered.has(path)) fail(`no 200 answer of GET ${path} was checked`);
  }

  for (const f of failures) console.log(f);
  console.log(JSON.stringify({ examples: posted.size, ...figures, failures: failures.length }));
  process.exit(failures.length ? 1 : 0);
}

main().catch((e) => {
  console.log('error: ' + (e.stack || e));
  process.exit(2);
});
