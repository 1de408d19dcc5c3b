// The assembled dashboard as one self-contained document: it loads nothing
// from outside, starts without a script error and reads the event stream.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { demoSnapshot, launchBrowser, openPage, pageBytes, pageErrors, startFakeCentral } from './dashboard_fixture.mjs';

let browser;
let central;

before(async () => {
  browser = await launchBrowser();
  central = await startFakeCentral();
});

after(async () => {
  await browser?.close();
  await central?.close();
});

test('the document is one file that names no outside resource', () => {
  const text = pageBytes().toString('utf8');
  assert.match(text, /^<!doctype html>/);
  assert.match(text, /<html lang="pt-BR">/);
  assert.equal((text.match(/<script>/g) || []).length, 1, 'one script');
  assert.equal((text.match(/<style>/g) || []).length, 1, 'one style sheet');
  assert.doesNotMatch(text, /<script[^>]+src=|<link[^>]+stylesheet|@import|url\(\s*['"]?(https?:)?\/\//i);
  assert.doesNotMatch(text, /<!--@(style|script)-->/);
});

test('the page starts, requests nothing from other origins and follows the stream', async () => {
  const page = await openPage(browser, central);
  const foreign = [];
  page.on('request', (r) => { if (!r.url().startsWith(central.url)) foreign.push(r.url()); });
  assert.equal(await page.title(), 'TARVO · Vondra Monitor');
  central.push(demoSnapshot());
  await page.waitForFunction(() => typeof snap === 'object' && snap !== null && snap.rooms.length === 9);
  assert.deepEqual(pageErrors(page), []);
  assert.deepEqual(foreign, []);
  await page.context().close();
});
