// The console page in headless Chromium, driving the real host (with its
// window on a virtual display) in a sandbox with the real helper on a
// private bus. Screenshots go to the test artifacts folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const bundle = process.env.ZEN_BUNDLE_DIR;
const artifacts = process.env.ZEN_ARTIFACTS_DIR ?? path.join(os.tmpdir(), 'zen-artifacts');
const chromiumPath = process.env.ZEN_CHROMIUM ?? '/usr/bin/chromium';
const children = [];
let scratch, env, host, browser, page, hostOutput = '';

async function until(check, what, limitMs = 20000) {
  const end = Date.now() + limitMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function freeDisplay() {
  for (let n = 110 + (process.pid % 50); n < 400; n++) {
    if (!fs.existsSync(`/tmp/.X${n}-lock`)) return n;
  }
  throw new Error('no free display');
}

before(async () => {
  assert.ok(bundle, 'ZEN_BUNDLE_DIR is set');
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zen-console-'));
  const root = path.join(scratch, 'root');
  const runtime = path.join(scratch, 'runtime');
  for (const dir of ['usr/local/share/dbus-1/system-services', 'etc/dbus-1/system.d']) {
    fs.mkdirSync(path.join(root, dir), { recursive: true });
  }
  fs.mkdirSync(runtime, { mode: 0o700 });
  const template = fs.readFileSync(new URL('../../../scripts/sandbox-bus.conf.in', import.meta.url), 'utf8');
  fs.writeFileSync(path.join(scratch, 'bus.conf'),
    template.replaceAll('@SOCKET@', `${scratch}/bus`).replaceAll('@ROOT@', root));
  // The helper the bus activates takes its system bus from the daemon's
  // environment.
  const bus = spawn('dbus-daemon', [`--config-file=${scratch}/bus.conf`, '--nofork'], {
    stdio: 'ignore',
    env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${scratch}/bus` },
  });
  children.push(bus);
  const display = freeDisplay();
  const xvfb = spawn('Xvfb', [`:${display}`, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  children.push(xvfb);
  await until(() => fs.existsSync(`${scratch}/bus`) && fs.existsSync(`/tmp/.X11-unix/X${display}`), 'bus and display');
  env = {
    ...process.env,
    DISPLAY: `:${display}`,
    DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${scratch}/bus`,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${scratch}/bus`,
    XDG_RUNTIME_DIR: runtime,
    HOME: scratch,
    ZENTRIO_ROOT: root,
    ZENTRIO_HELPER_UID: String(process.getuid()),
    ZENTRIO_REMOTE_BRIDGE: '1',
    NO_AT_BRIDGE: '1',
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
  };
  if (process.env.ZEN_LSAN_GUI_SUPPRESSIONS) {
    env.LSAN_OPTIONS = 'suppressions=' + process.env.ZEN_LSAN_GUI_SUPPRESSIONS;
  }
  host = spawn(path.join(bundle, 'bin/zentrio'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(host);
  host.stdout.on('data', (d) => { hostOutput += d; });
  host.stderr.on('data', (d) => { hostOutput += d; });
  const bridgeFile = path.join(runtime, 'zentrio-bridge.json');
  await until(() => fs.existsSync(bridgeFile), 'the bridge file');
  const { url } = JSON.parse(fs.readFileSync(bridgeFile, 'utf8'));
  const { port, searchParams } = new URL(url.replace(/^ws:/, 'http:'));
  fs.mkdirSync(artifacts, { recursive: true });
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] });
  page = await browser.newPage({ viewport: { width: 1024, height: 720 } });
  await page.goto(`http://127.0.0.1:${port}/?token=${searchParams.get('token')}`);
  await until(async () => (await page.textContent('#transport')).includes('connected'), 'the page to reach the host');
});

after(async () => {
  if (browser) await browser.close();
  if (host && host.exitCode === null) {
    host.kill('SIGTERM');
    await until(() => host.exitCode !== null, 'the host to quit', 30000).catch(() => host.kill('SIGKILL'));
  }
  for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

const logText = () => page.textContent('#log');
const status = () => page.textContent('#status');

test('connect, watch the status turn connected, disconnect', async () => {
  assert.equal(await page.textContent('#backend'), 'helper');
  await page.fill('#ip', '10.0.0.1');
  await page.fill('#port', '443');
  await page.fill('#hive', 'eu');
  await page.click('#set_hive');
  await page.fill('#app', 'zentrio');
  await page.fill('#uid', 'u-1');
  await page.fill('#token', 's3cr3t-token');
  await page.fill('#device', 'd-1');
  await page.fill('#version', '1.0');
  await page.click('#set_token');
  await page.click('#access');
  await until(async () => (await logText()).includes('access → "0"'), 'access granted', 30000);
  await page.click('#on');
  await until(async () => (await status()) === 'connected', 'status connected', 30000);
  await page.screenshot({ path: path.join(artifacts, 'console-connected.png') });
  await page.click('#off');
  await until(async () => (await status()) === 'disconnected', 'status disconnected', 30000);
  const log = await logText();
  assert.match(log, /on \{.*\} → "0" \(\d+ ms\)/);
  assert.match(log, /set_token .*"token":"•••"/);
  assert.ok(!log.includes('s3cr3t-token'), 'the token never shows in the log');
  assert.ok(!hostOutput.includes('s3cr3t-token'), 'nor in the host output');
});

test('a failing call shows its error code and message', async () => {
  await page.fill('#installerPath', '/nonexistent/Zentrio.deb');
  await page.click('#inAppUpdate');
  await until(async () => /inAppUpdate .*→ error [A-Z_]+: \S/.test(await logText()), 'the error in the log', 60000);
  await page.screenshot({ path: path.join(artifacts, 'console-error.png') });
});

test('a universal link from a second launch appears as an event', async () => {
  const link = 'https://eu.zentrio.com/open?code=7';
  const second = spawnSync(path.join(bundle, 'bin/zentrio'), [link], { env, timeout: 20000 });
  assert.equal(second.status, 0);
  await until(async () => (await logText()).includes('universal link ' + link), 'the link event');
  await page.screenshot({ path: path.join(artifacts, 'console-link.png') });
});

test('the Platform panel calls the published plug-ins and hears connectivity events', async () => {
  await page.click('#packageInfo');
  await until(async () => (await logText()).includes('"packageName":"com.zentrio.app"'), 'the package');
  await page.click('#deviceInfo');
  await until(async () => (await logText()).includes('"hostName":"Linux"'), 'the device');
  await page.click('#supportFolder');
  const data = env.XDG_DATA_HOME || path.join(scratch, '.local/share');
  await until(async () => (await logText()).includes(JSON.stringify(path.join(data, 'com.zentrio.app'))),
              'the support folder');

  await page.fill('#prefValue', 'from the console');
  await page.click('#prefSet');
  await page.click('#prefGetAll');
  await until(async () => (await logText()).includes('"flutter.console.note":"from the console"'), 'the preference');
  const file = path.join(data, 'com.zentrio.app/shared_preferences.json');
  assert.deepEqual(JSON.parse(fs.readFileSync(file, 'utf8')), { 'flutter.console.note': 'from the console' });

  await page.click('#sqlite');
  await until(async () => /query .* → \{"columns":\["version","asked"\],"rows":\[\["3\.[0-9.]+","console"\]\]\}/
    .test(await logText()), 'the SQLite answer');
  await page.click('#displays');
  await until(async () => (await logText()).includes('"size":{"width":1280,"height":800}'), 'the display');

  // The tray, the window, a notice and the messaging services.
  await page.click('#trayShow');
  await until(async () => /setContextMenu .* → true/.test(await logText()), 'the tray menu');
  assert.match(await logText(), /setIcon .* → true/);
  await page.click('#trayRemove');
  await until(async () => /destroy → true/.test(await logText()), 'the tray icon removed');
  await page.click('#windowBounds');
  await until(async () => /getBounds .* → \{"x":-?\d+,"y":-?\d+,"width":\d+,"height":\d+\}/.test(await logText()),
              'the window bounds');
  await page.fill('#windowTitleText', 'Zentrio (console)');
  await page.click('#windowTitle');
  await until(async () => (await logText()).includes('getTitle → "Zentrio (console)"'), 'the title');
  await page.fill('#windowTitleText', 'Zentrio');
  await page.click('#windowTitle');
  await until(async () => (await logText()).includes('getTitle → "Zentrio"'), 'the title back');
  await page.click('#notify');
  await until(async () => /getActiveNotifications → \[\{"id":1,"title":"Zentrio console"/.test(await logText()),
              'the notice');
  // Text goes to the clipboard; a file that is not there is refused.
  await page.click('#shareText');
  await until(async () => (await logText())
    .includes('share {"text":"https://zentrio.example/invite","subject":"Zentrio console"} → "Copy"'), 'the share');
  await page.fill('#shareContent', path.join(scratch, 'missing.txt'));
  await page.click('#shareFile');
  await until(async () => (await logText()).includes('→ error error: Not a file that can be shared: ' +
                                                     path.join(scratch, 'missing.txt')), 'the refused file');
  await page.click('#firebase');
  await until(async () => (await logText()).includes('Messaging#getAPNSToken {"appName":"[DEFAULT]"} → {"token":null}'),
              'no push token');
  assert.match(await logText(), /initializeCore → \[\]/);
  // Events are recorded here (no endpoint); a first run crashed never.
  await page.click('#analytics');
  await until(async () => /getAppInstanceId → "[0-9a-f]{32}"/.test(await logText()), 'the instance id');
  await page.click('#crashReports');
  await until(async () => (await logText()).includes('checkForUnsentReports → {"unsentReports":false}'),
              'no reports');
  assert.match(await logText(), /didCrashOnPreviousExecution → \{"didCrashOnPreviousExecution":false\}/);

  // No Secret Service runs on this test's session bus: storing a secret is
  // refused with a clear error, and the secret is nowhere.
  await page.fill('#secretValue', 'console-s3cr3t');
  await page.click('#secretWrite');
  await until(async () => /write .*"value":"•••".* → error Unexpected security result code: .*No Secret Service/
    .test(await logText()), 'the refusal');
  assert.ok(!(await logText()).includes('console-s3cr3t'), 'the secret never shows');
  assert.ok(!hostOutput.includes('console-s3cr3t'), 'nor in the host output');

  // A listener hears the present state at once, the same the check answers.
  await page.click('#connectivityCheck');
  await until(async () => /check → \[[^\]]+\]/.test(await logText()), 'the check');
  const checked = (await logText()).match(/check → (\[[^\]]+\])/)[1];
  await page.check('#watchConnectivity');
  await until(async () => (await logText()).includes('connectivity event ' + checked), 'the first event');
  await page.uncheck('#watchConnectivity');
  await until(async () => (await logText()).includes('connectivity: stopped watching'), 'the stream to stop');
  await page.screenshot({ path: path.join(artifacts, 'console-platform.png') });
});

test('the Platform panel opens a web view window and hears its page', async () => {
  // A page on a loopback port of the test's own.
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end('<!doctype html><title>Console Web View</title><p>page');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = 'http://127.0.0.1:' + server.address().port + '/';
  try {
    await page.fill('#webViewUrl', url);
    await page.click('#webViewOpen');
    await until(async () => /create .* → (\d+)/.test(await logText()), 'the web view');
    const id = (await logText()).match(/create .* → (\d+)/)[1];
    await until(async () => (await logText()).includes(
      'web view event onUrlRequested ' + JSON.stringify({ id: Number(id), url })), 'the request');
    await until(async () => (await logText()).includes(
      'web view event onNavigationCompleted ' + JSON.stringify({ id: Number(id) })), 'the page loaded');
    await page.fill('#webViewScript', 'document.title');
    await page.click('#webViewEval');
    await until(async () => /evaluateJavaScript .* → "Console Web View"/.test(await logText()), 'the script');
    await page.click('#webViewClose');
    await until(async () => (await logText()).includes(
      'web view event onWindowClose ' + JSON.stringify({ id: Number(id) })), 'the close');
    // Only web pages load.
    await page.fill('#webViewUrl', 'file:///etc/passwd');
    await page.click('#webViewOpen');
    await until(async () => /launch .*file:.* → error 0: failed to parse url/.test(await logText()), 'the refusal');
    await page.click('#webViewClose');
    await page.screenshot({ path: path.join(artifacts, 'console-web-view.png') });
  } finally {
    server.close();
  }
});
