// Plays a stream in the relay node's web page in headless Chromium (flarn_browser.mjs) and
// reports what the player does, twice a second, until its standard input closes:
//   node flarn_player.mjs <page URL> <stream ID to type> <browser>
// Writes one JSON line {"ready": true} once the page plays the stream, then one line per
// sample: {"time": the video's time, "state": the page's player state, "paused": bool}; or
// {"error": text, "step": what was awaited} when a step fails.
import { openPage } from './flarn_browser.mjs'

const [pageUrl, streamID, browserPath] = process.argv.slice(2)
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')
let open = true
process.stdin.on('end', () => { open = false })
process.stdin.on('close', () => { open = false })
process.stdin.resume()

const { browser, page } = await openPage(browserPath)
let step = 'loading the page'
try {
  await page.goto(pageUrl)
  step = 'the typed stream playing'
  await page.fill('#stream-input', streamID)
  await page.press('#stream-input', 'Enter')
  await page.waitForFunction(() => document.getElementById('player-state').textContent === 'Playing' &&
    document.getElementById('video').currentTime > 1, null, { timeout: 180000 })
  out({ ready: true })
  step = 'sampling the player'
  while (open) {
    out(await page.evaluate(() => {
      const video = document.getElementById('video')
      return {
        time: video.currentTime,
        state: document.getElementById('player-state').textContent,
        paused: video.paused,
      }
    }))
    await new Promise((resolve) => setTimeout(resolve, 500))
  }
} catch (err) {
  out({ error: String(err), step })
} finally {
  await browser.close()
}
