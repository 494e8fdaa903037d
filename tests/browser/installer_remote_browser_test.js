// The sample installer served to another machine (run-installer.sh --remote
// on a loopback address), in headless Chromium 420 px wide as on a phone:
// Chromium trusts only the certificate the console's fingerprint names,
// pairs with the console's code, refuses a post from a page of another
// origin (a second local web server), and walks the installer to its finish.
//
// Environment: as installer_browser_test.js.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { launchChromium } = require('./chromium');
const {
  PATIENCE_MS, freePort, startInstaller, stopInstaller, heading, shot, walk,
} = require('./installer_browser_test');

const ADDRESS = '127.0.0.2';

// The certificate's public key digest in Chromium's pin form, checked
// against the fingerprint the console printed.
function pinOfPrintedCertificate(installer) {
  const runDir = installer.output().match(/are in (\/\S+)\n/)[1];
  const pem = fs.readFileSync(`${runDir}/tls-cert.pem`);
  const cert = new crypto.X509Certificate(pem);
  const printed = installer.output().match(/^Certificate SHA-256 fingerprint: (\S+)$/m)[1];
  assert.equal(cert.fingerprint256, printed);
  const spki = cert.publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(spki).digest('base64');
}

// A page on another origin whose form posts to the installer as soon as it
// loads.
function startForeignSite(target) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!DOCTYPE html><form method="post" action="${target}">
<input type="hidden" name="kdl_token" value="guessed"><input type="hidden" name="Next" value="Next">
</form><script>document.forms[0].submit()</script>`);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function main() {
  fs.mkdirSync(process.env.SCREENSHOT_DIR, { recursive: true });
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kdl-chromium-'));
  const port = await freePort();
  const origin = `https://${ADDRESS}:${port}`;
  const installer = startInstaller(port, ['--remote', `${ADDRESS}:${port}`], `${origin}/`);
  let context;
  let foreign;
  let failed = false;
  try {
    await installer.ready;
    const pin = pinOfPrintedCertificate(installer);
    context = await launchChromium(userDataDir, { width: 420, height: 900 }, [
      `--ignore-certificate-errors-spki-list=${pin}`,
    ]);
    const page = context.pages()[0] || (await context.newPage());
    page.setDefaultTimeout(PATIENCE_MS);
    const violations = [];
    page.on('console', (msg) => {
      if (/Content Security Policy/i.test(msg.text())) violations.push(msg.text());
    });
    try {
      // Not paired: the pairing page, whatever the path.
      for (const where of ['/', '/install', '/some/other/page']) {
        await page.goto(origin + where);
        assert.equal(await heading(page), 'Pair this browser', where);
      }
      await shot(page, 'remote-01-pairing');
      const code = installer.output().match(/^Pairing code: (\S+)$/m)[1];
      await page.fill('input[name=code]', code.toLowerCase());
      await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
      assert.equal(new URL(page.url()).pathname, '/install');
      assert.equal(await heading(page), 'Welcome');
      const [cookie] = await context.cookies(origin);
      assert.deepEqual(
        [cookie.name, cookie.httpOnly, cookie.secure, cookie.sameSite, cookie.path],
        ['kdl_session', true, true, 'Strict', '/'],
      );

      // A page of another origin posts Next: the installer stays where it is.
      foreign = await startForeignSite(`${origin}/install`);
      await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
      await page.waitForURL(`${origin}/install`);
      assert.notEqual(await heading(page), 'Target system');
      await shot(page, 'remote-02-foreign-post');
      await page.goto(`${origin}/install`);
      assert.equal(await heading(page), 'Welcome');

      await walk(page, `${origin}/`, installer, true);
      assert.deepEqual(violations, []);
    } catch (err) {
      await shot(page, 'remote-failure').catch(() => {});
      throw err;
    }
  } catch (err) {
    failed = true;
    console.error(err);
  } finally {
    if (foreign) foreign.close();
    if (context) await context.close();
    try {
      await stopInstaller(installer);
    } catch (err) {
      failed = true;
      console.error(err);
    }
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
  if (failed) {
    console.log('0 passed, 1 failed');
    process.exit(1);
  }
  console.log(`installer paired and walked over HTTPS in Chromium; screenshots in ${process.env.SCREENSHOT_DIR}`);
  console.log('1 passed, 0 failed');
}

main();
