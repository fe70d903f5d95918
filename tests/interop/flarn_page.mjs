// Drives the relay node's web page in headless Chromium (flarn_browser.mjs) and reports
// what the page shows:
//   node flarn_page.mjs <page URL> <stream ID to type> <screenshot file> <browser>
// Writes one JSON line:
//   {"own": {"streamID", "ingest", "online"}, "player": {"streamID", "state", "time"},
//    "outside": [URLs refused], "console": [page console lines]}
// or {"error": text, "step": what was awaited, ...what was seen} when a step times out.
import { openPage } from './flarn_browser.mjs'

const [pageUrl, streamID, screenshot, browserPath] = process.argv.slice(2)
const { browser, page, outside, consoleLines } = await openPage(browserPath)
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
try {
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
