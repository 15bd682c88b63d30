// Drives headless Chromium through the test page: register, sign in, a gated call, the token
// cookie running out, a reload answered through the refresh token, sign-out, and a password
// changed in a second browser context ending the first one's session. What is checked is
// what the browser itself did with Folio's cookies. Started by ./run, which sets the environment:
//   FOLIO_ORIGIN        the page's origin behind nginx (https://localhost:PORT)
//   FOLIO_CROSS_ORIGIN  the same server under another site (https://127.0.0.1:PORT)
//   FOLIO_TOKEN_SECONDS the server's TOKEN_DURATION, the token cookie's max-age
//   FOLIO_ARTIFACTS     where a failure's screenshot goes
//   FOLIO_BROWSER_HOME  HOME for Chromium, holding the NSS database that trusts the test CA
//   CHROMIUM            the browser binary
import assert from 'node:assert/strict';
import path from 'node:path';
import {chromium} from 'playwright-core';

const origin = mustEnv('FOLIO_ORIGIN');
const crossOrigin = mustEnv('FOLIO_CROSS_ORIGIN');
const tokenSeconds = Number(mustEnv('FOLIO_TOKEN_SECONDS'));
const artifacts = mustEnv('FOLIO_ARTIFACTS');

function mustEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

function step(text) {
  console.log(`browser: ${text}`);
}

function nowSeconds() {
  return Date.now() / 1000;
}

async function launch() {
  return chromium.launch({
    executablePath: mustEnv('CHROMIUM'),
    headless: true,
    // Chromium refuses to start its sandbox as root; anyone else keeps it.
    chromiumSandbox: process.getuid?.() !== 0,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-proxy-server',
    ],
    env: {...process.env, HOME: mustEnv('FOLIO_BROWSER_HOME')},
    timeout: 20000,
  });
}

// The browser's jar for the page's origin, by cookie name. Playwright reports an undeclared
// SameSite as "Lax" (the browser's default), so the declared value is taken from the DevTools
// protocol, which leaves it out when the server did not send one.
async function jar(context, page) {
  const cdp = await context.newCDPSession(page);
  try {
    const {cookies: raw} = await cdp.send('Network.getCookies', {urls: [origin]});
    const declared = new Map(raw.map((c) => [c.name, c.sameSite ?? 'undeclared']));
    const cookies = await context.cookies(origin);
    return new Map(cookies.map((c) => [c.name, {...c, declaredSameSite: declared.get(c.name)}]));
  } finally {
    await cdp.detach();
  }
}

// The cookie arrived between the click and the answer on the page, so with max-age right it
// expires between those two times plus max-age (with half a second for rounding).
function expectTokenCookie(cookie, answer) {
  assert.ok(cookie, 'the browser holds a token cookie');
  assert.notEqual(cookie.value, '', 'the token cookie is not empty');
  expectCommonAttributes(cookie);
  const earliest = answer.sentAt + tokenSeconds - 0.5;
  const latest = answer.at + tokenSeconds + 0.5;
  assert.ok(
      cookie.expires >= earliest && cookie.expires <= latest,
      `token cookie expires ${(cookie.expires - answer.at).toFixed(2)} s after the answer, ` +
          `its max-age is not ${tokenSeconds} s`);
}

function expectRefreshCookie(cookie) {
  assert.ok(cookie, 'the browser holds a refresh_token cookie');
  assert.notEqual(cookie.value, '', 'the refresh_token cookie is not empty');
  expectCommonAttributes(cookie);
  assert.equal(cookie.expires, -1, 'refresh_token lasts for the browser session');
}

function expectCommonAttributes(cookie) {
  const where = `${cookie.name} cookie`;
  assert.equal(cookie.httpOnly, true, `${where} is HttpOnly`);
  assert.equal(cookie.secure, true, `${where} is Secure`);
  assert.equal(cookie.declaredSameSite, 'Lax', `${where} declares SameSite=Lax`);
  assert.equal(cookie.path, '/', `${where} has path /`);
  // A host-only cookie (no Domain attribute) is reported without a leading dot.
  assert.equal(cookie.domain, 'localhost', `${where} is host-only`);
}

// Submits one of the page's forms and waits for the page to show the API's answer.
async function submit(page, form) {
  const seq = await page.locator('#result').getAttribute('data-seq');
  const answered = page.waitForResponse((r) => r.url().startsWith(`${origin}/api/`));
  const sentAt = nowSeconds();
  await page.locator(`#${form} button[type=submit]`).click();
  await answered;
  await page.waitForFunction(
      (before) => document.getElementById('result').dataset.seq !== before, seq);
  const result = page.locator('#result');
  return {
    status: Number(await result.getAttribute('data-status')),
    text: await result.textContent(),
    sentAt,
    at: nowSeconds(),
  };
}

async function expectAnswer(page, form, status, message) {
  const answer = await submit(page, form);
  assert.equal(answer.text, `${status} ${message}`, `${form} answers ${status}`);
  return answer;
}

// A top-level form POST to a gated route from a page on `from`; returns the HTTP status.
async function formPost(context, from) {
  const page = await context.newPage();
  try {
    const target = `${origin}/api/v1/post/p`;
    await page.goto(`${from}/cross-site.html?target=${encodeURIComponent(target)}`);
    const navigated = page.waitForNavigation({url: target});
    await page.locator('#forge button').click();
    const response = await navigated;
    return response.status();
  } finally {
    await page.close();
  }
}

async function waitForTokenCookieToExpire(context, page) {
  const deadline = Date.now() + (tokenSeconds + 3) * 1000;
  while ((await jar(context, page)).has('token')) {
    assert.ok(Date.now() < deadline, 'the token cookie outlived its max-age');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function run(context, page) {
  const user = {
    username: 'ada',
    nickname: 'Ada',
    email: 'ada@example.org',
    password: 'correct horse battery',
  };

  step('open the page');
  await page.goto(`${origin}/`);

  step('register');
  await page.locator('#register [name=username]').fill(user.username);
  await page.locator('#register [name=nickname]').fill(user.nickname);
  await page.locator('#register [name=email]').fill(user.email);
  await page.locator('#register [name=password]').fill(user.password);
  let answer = await expectAnswer(page, 'register', 200, 'success');
  let cookies = await jar(context, page);
  expectTokenCookie(cookies.get('token'), answer);
  expectRefreshCookie(cookies.get('refresh_token'));
  assert.equal(await page.evaluate(() => document.cookie), '', 'scripts cannot read the cookies');

  step('sign in');
  await page.locator('#login [name=username]').fill(user.email);
  await page.locator('#login [name=password]').fill(user.password);
  answer = await expectAnswer(page, 'login', 200, 'success');
  cookies = await jar(context, page);
  expectTokenCookie(cookies.get('token'), answer);
  expectRefreshCookie(cookies.get('refresh_token'));
  const signInToken = cookies.get('token').value;
  const signInRefresh = cookies.get('refresh_token').value;

  step('update the profile while signed in');
  await page.locator('#profile [name=nickname]').fill('Countess');
  await expectAnswer(page, 'profile', 200, 'success');

  step('a form posted from another site carries no cookies, one from this site does');
  assert.equal(await formPost(context, crossOrigin), 401, 'cross-site POST refused');
  // Past the gate, the post handler refuses a member who is no author (403); the gate's 401
  // would mean the cookies stayed home.
  assert.equal(await formPost(context, origin), 403, 'same-site POST admitted by the gate');

  step(`wait for the token cookie's max-age (${tokenSeconds} s) to pass`);
  await waitForTokenCookieToExpire(context, page);

  step('reload: the refresh token admits the call and the token cookie is renewed');
  await page.reload();
  cookies = await jar(context, page);
  assert.equal(cookies.has('token'), false, 'no token cookie before the call');
  expectRefreshCookie(cookies.get('refresh_token'));
  await page.locator('#profile [name=nickname]').fill('Lovelace');
  answer = await expectAnswer(page, 'profile', 200, 'success');
  cookies = await jar(context, page);
  expectTokenCookie(cookies.get('token'), answer);
  assert.notEqual(cookies.get('token').value, signInToken, 'the token cookie is a renewed one');
  assert.equal(cookies.get('refresh_token').value, signInRefresh, 'refresh_token is kept');

  step('sign out');
  await expectAnswer(page, 'logout', 200, 'success');
  cookies = await jar(context, page);
  for (const name of ['token', 'refresh_token']) {
    assert.equal(cookies.get(name)?.value ?? '', '', `${name} is cleared`);
  }
  await expectAnswer(page, 'profile', 401, 'unauthorized access');

  step('the old refresh token, put back, is refused: its session has ended');
  await context.addCookies([{
    name: 'refresh_token',
    value: signInRefresh,
    url: origin,
    httpOnly: true,
    secure: true,
    sameSite: 'Lax',
  }]);
  await expectAnswer(page, 'profile', 401, 'unauthorized access');

  step('sign in again, and change the password in a second browser context');
  await signIn(page, user.email, user.password);
  await expectAnswer(page, 'profile', 200, 'success');
  const other = await context.browser().newContext();
  other.setDefaultTimeout(10000);
  try {
    const otherPage = await other.newPage();
    await otherPage.goto(`${origin}/`);
    await signIn(otherPage, user.email, user.password);
    const newPassword = 'a different horse';
    await otherPage.locator('#password [name=current_password]').fill(user.password);
    await otherPage.locator('#password [name=new_password]').fill(newPassword);
    await expectAnswer(otherPage, 'password', 200, 'success');
    await expectAnswer(otherPage, 'profile', 200, 'success');

    step('the first context\'s session has ended; the new password signs it in again');
    await expectAnswer(page, 'profile', 401, 'unauthorized access');
    await page.locator('#login [name=username]').fill(user.email);
    await page.locator('#login [name=password]').fill(user.password);
    await expectAnswer(page, 'login', 500, 'internal server error');
    await signIn(page, user.email, newPassword);
    await expectAnswer(page, 'profile', 200, 'success');
  } finally {
    await other.close();
  }
}

async function signIn(page, name, password) {
  await page.locator('#login [name=username]').fill(name);
  await page.locator('#login [name=password]').fill(password);
  await expectAnswer(page, 'login', 200, 'success');
}

const browser = await launch();
let failed = false;
try {
  const context = await browser.newContext();
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  try {
    await run(context, page);
    step('passed');
  } catch (error) {
    failed = true;
    console.error(`browser: FAILED: ${error.stack ?? error}`);
    const shot = path.join(artifacts, 'failure.png');
    await page.screenshot({path: shot, fullPage: true})
        .then(() => console.error(`browser: screenshot ${shot}`))
        .catch((e) => console.error(`browser: no screenshot: ${e.message}`));
  }
} finally {
  await browser.close();
}
process.exitCode = failed ? 1 : 0;
