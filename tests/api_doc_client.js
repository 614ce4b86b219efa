// Checks that a client generated from the served document fits the server: openapi-typescript
// turns /api/openapi.json into TypeScript types, and tsc --strict type-checks a file that
// assigns the server's real answers (and the bodies it takes and refuses) to those types.
//
//   node tests/api_doc_client.js http://127.0.0.1:3000 <event id> <season id> <work folder>
//
// The database holds the track 1 and the season <season id> that covers <event id>; the
// examples create everything else. Prints the compiler's complaints and exits 1 when any.

'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const cases = require('./api_doc_cases');

const [base, eventArg, seasonArg, work] = process.argv.slice(2);
const { examples, refused, requests } = cases(Number(eventArg), Number(seasonArg));
const modules = path.join(__dirname, '..', 'node_modules');
const failures = [];

async function post(body) {
  const res = await fetch(base + '/api/v2/events', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  return { status: res.status, text: await res.text() };
}

const literal = (value) => JSON.stringify(value, null, 2);

async function main() {
  fs.writeFileSync(path.join(work, 'openapi.json'), await (await fetch(base + '/api/openapi.json')).text());
  execFileSync(process.execPath, [
    path.join(modules, 'openapi-typescript/bin/cli.js'),
    path.join(work, 'openapi.json'),
    '--output',
    path.join(work, 'api.d.ts'),
  ], { stdio: 'pipe' });

  const ts = [
    "import type { paths } from './api';",
    '',
    "type Ok<P extends keyof paths> = paths[P] extends { get: { responses: { 200: { content: { 'application/json': infer T } } } } } ? T : never;",
    "type Body = paths['/api/v2/events']['post']['requestBody']['content']['application/json'];",
    "type Refusal<S extends keyof paths['/api/v2/events']['post']['responses']> = paths['/api/v2/events']['post']['responses'][S] extends { content: { 'text/plain': infer T } } ? T : never;",
    '',
  ];

  // Every body the intake takes, typed as the request body. Each is held in a constant first,
  // as a client holding a value would: tsc refuses extra members in a fresh literal, which
  // the schema allows ("event_data": null beside a tag without payload).
  const typedBody = (name, body) => [`const ${name}Value = ${literal(body)} as const;`, `export const ${name}: Body = ${name}Value;`];
  examples().forEach((body, i) => ts.push(...typedBody(`body${i}`, body)));
  for (const body of examples()) {
    const res = await post(body);
    if (res.status !== 200) failures.push(`example ${body.event_type}: intake answered ${res.status} ${res.text}`);
  }

  // A track length given as a JSON number: refused by the intake, and so by the types.
  const numeric = refused.find(([name]) => name === 'a track length as a number')[1];
  const numericAnswer = await post(numeric);
  if (numericAnswer.status !== 422) failures.push(`numeric track length: intake answered ${numericAnswer.status}`);
  const [value, typed] = typedBody('numericLength', numeric);
  ts.push(value, '// @ts-expect-error a track length is decimal text', typed);

  // A refusal of the intake, typed as the documented answer of its status.
  const again = await post(examples()[3]);
  if (again.status !== 409) failures.push(`a lap posted twice: intake answered ${again.status} ${again.text}`);
  ts.push(`export const refusal: Refusal<${again.status}> = ${literal(again.text)};`);

  // The real answers of every GET endpoint that answer 200.
  const checked = new Set();
  let answers = 0;
  for (const [target, documented, status] of requests()) {
    if (status !== 200) continue;
    const res = await fetch(base + target);
    const text = await res.text();
    if (res.status !== 200) {
      failures.push(`GET ${target}: status ${res.status}: ${text.slice(0, 200)}`);
      continue;
    }
    ts.push(`// GET ${target}`);
    ts.push(`export const answer${answers++}: Ok<${literal(documented)}> = ${literal(JSON.parse(text))};`);
    checked.add(documented);
  }
  const doc = JSON.parse(fs.readFileSync(path.join(work, 'openapi.json'), 'utf8'));
  for (const [p, item] of Object.entries(doc.paths)) if (item.get && !checked.has(p)) failures.push(`no answer of GET ${p}`);

  const file = path.join(work, 'answers.ts');
  fs.writeFileSync(file, ts.join('\n') + '\n');
  try {
    execFileSync(process.execPath, [
      path.join(modules, 'typescript/bin/tsc'),
      '--strict',
      '--noEmit',
      '--target',
      'es2022',
      '--module',
      'esnext',
      '--moduleResolution',
      'bundler',
      file,
    ], { stdio: 'pipe', cwd: work });
  } catch (e) {
    failures.push('tsc --strict refused the answers:\n' + String(e.stdout) + String(e.stderr));
  }

  for (const f of failures) console.log(f);
  console.log(JSON.stringify({ bodies: examples().length + 1, answers, failures: failures.length }));
  process.exit(failures.length ? 1 : 0);
}

main().catch((e) => {
  console.log('error: ' + (e.stack || e));
  process.exit(2);
});
