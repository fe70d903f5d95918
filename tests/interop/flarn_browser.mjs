// The relay node's web page in headless Chromium (playwright-core with the system's
// browser). The page's HLS player script, which the page takes from a public CDN, is served
// from the pinned hls.js package here; every request to any other host than this machine is
// refused (and listed in `outside`), so nothing leaves it.
import { chromium } from 'playwright-core'
import { createRequire } from 'node:module'
import path from 'node:path'

const require = createRequire(import.meta.url)
const hlsFile = path.join(path.dirname(require.resolve('hls.js/package.json')), 'dist', 'hls.min.js')

export async function openPage (browserPath) {
  const outside = []
  const consoleLines = []
  const browser = await chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--mute-audio'],
  })
  const page = await browser.newPage({ viewport: { width: 1280, height: 720 } })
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
  return { browser, page, outside, consoleLines }
}
