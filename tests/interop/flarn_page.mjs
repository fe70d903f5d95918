// Drives the relay node's web page in headless Chromium (playwright-core with the
// system's browser) and reports what the page shows:
//   node flarn_page.mjs <page URL> <stream ID to type> <screenshot file> <browser>
// The page's HLS player script, which the page takes from a public CDN, is served from
// the pinned hls.js package here; every request to any other host than this machine is
// refused, so nothing leaves it. Writes one JSON line:
//   {"own": {"streamID", "ingest", "online"}, "player": {"streamID", "state", "time"},
//    "outside": [URLs refused], "console": [page console lines]}
// or {"error": text, "step": what was awaited, ...what was seen} when a step times out.
import { chromium } from 'playwright-core'
import { createRequire } from 'node:module'
import path from 'node:path'

const [pageUrl, streamID, screenshot, browserPath] = process.argv.slice(2)
const require = createRequire(import.meta.url)
const hlsFile = path.join(path.dirname(require.resolve('hls.js/package.json')), 'dist', 'hls.min.js')

const outside = []
const consoleLines = []
const browser = await chromium.launch({
  executablePath: browserPath,
  headless: true,
  args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--mute-audio'],
})
let step = 'loading the page'
const seen = async (page) => page.evaluate(() => ({
  own: {
    streamID: document.getElementById('own-stream-id').textContent,
    ingest: document.getElementById('own-ingest').textContent,
    online: document.getElementById('own-online').textContent,
    visible: getComputedStyle(document.querySelector('.own-stream')).display !== 'none',
  },
  player: {
    streamID: document.getElementById('player-stream-id').textContent,
    state: document.getElementById('player-state').textContent,
    time: document.getElementById('video').currentTime,
  },
}))
let page
try {
  page = await browser.newPage({ viewport: { width: 1280, height: 720 } })
  page.on('console', (m) => consoleLines.push(m.text()))
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url())
    if (url.hostname === 'localhost' || url.hostname === '127.0.0.1') return route.continue()
    if (url.hostname === 'cdn.jsdelivr.net' && url.pathname.endsWith('/hls.min.js')) {
      return route.fulfill({ path: hlsFile, contentType: 'text/javascript' })
    }
    outside.push(url.href)
    return route.abort()
  })
  await page.goto(pageUrl)

  step = 'the broadcaster view showing the node status'
  await page.click('#menu-broadcast')
  await page.waitForFunction(() => document.getElementById('own-online').textContent === 'Online' &&
    document.getElementById('own-stream-id').textContent.startsWith('0x'), null, { timeout: 120000 })

  step = 'the typed stream playing'
  await page.fill('#stream-input', streamID)
  await page.press('#stream-input', 'Enter')
  await page.waitForFunction(() => document.getElementById('player-state').textContent === 'Playing' &&
    document.getElementById('video').currentTime > 2, null, { timeout: 180000 })
  await page.screenshot({ path: screenshot })
  process.stdout.write(JSON.stringify({ ...(await seen(page)), outside, console: consoleLines }) + '\n')
} catch (err) {
  let state = {}
  try {
    state = await seen(page)
    await page.screenshot({ path: screenshot })
  } catch {}
  process.stdout.write(JSON.stringify({ error: String(err), step, ...state, outside, console: consoleLines }) + '\n')
} finally {
  await browser.close()
}
