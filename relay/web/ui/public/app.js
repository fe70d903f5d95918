// The behaviour of the node's web page: the node's own stream from its status, a chosen
// stream in the HLS player, and the chat room of that stream. Every request goes to the
// node on this machine, at the port given by the page's "port" parameter.
'use strict';

(function () {
  const params = new URLSearchParams(window.location.search);
  const port = params.get('port') || '7935';
  const base = 'http://localhost:' + port;

  const MIN_STREAM_ID_LENGTH = 10;
  const STATE_DOWNLOADING = 'Downloading stream from peers...';
  const STATE_PLAYING = 'Playing';

  const el = (id) => document.getElementById(id);
  const app = el('app');
  const video = el('video');

  let currentStream = '';
  let hls = null;
  let joinedRoom = '';
  let lastUUID = '';

  // One JSON-RPC call on the node's "corvex" service; null when it fails.
  async function rpc(method, record) {
    try {
      const res = await fetch(base + '/rpc', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ jsonrpc: '2.0', method: 'corvex.' + method, params: [record], id: 0 }),
      });
      if (res.status !== 200) return null;
      const answer = await res.json();
      if (answer.error) {
        console.log('corvex.' + method + ': ' + answer.error.message);
        return null;
      }
      return answer.result;
    } catch (err) {
      console.log('corvex.' + method + ': ' + err);
      return null;
    }
  }

  async function refreshStatus() {
    try {
      const res = await fetch(base + '/api/status?format=json');
      if (res.status !== 200) return;
      const status = await res.json();
      const publish = status.Publish || {};
      el('own-stream-id').textContent = publish.StreamID || '';
      el('own-ingest').textContent = (publish.ListeningAddress || '') + '/stream/in';
      el('own-online').textContent = publish.LastSegmentPublished ? 'Online' : 'Offline';
    } catch (err) {
      console.log('status: ' + err);
    }
  }

  function setPlayerState(text) {
    el('player-state').textContent = text;
  }

  function stopPlayer() {
    if (hls) {
      hls.destroy();
      hls = null;
    }
  }

  function chooseStream(id) {
    id = (id || '').trim();
    if (id.length < MIN_STREAM_ID_LENGTH) return;
    stopPlayer();
    currentStream = id;
    el('player-stream-id').textContent = id;
    setPlayerState(STATE_DOWNLOADING);
    el('chat-history').textContent = '';
    lastUUID = '';
    joinedRoom = '';
    rpc('ChatJoin', { channelID: id }).then((r) => {
      if (r && currentStream === id) joinedRoom = id;
    });
  }

  function playlistUrl(id) {
    return base + '/stream/' + id + '.m3u8';
  }

  function startPlayer(url) {
    const player = new Hls({
      manifestLoadingTimeOut: 30000,
      manifestLoadingMaxRetry: 100,
      manifestLoadingRetryDelay: 300,
      manifestLoadingMaxRetryTimeout: 64000,
      liveSyncDurationCount: 3,
      liveMaxLatencyDurationCount: Infinity,
      backBufferLength: Infinity,
    });
    player.on(Hls.Events.ERROR, (event, data) => {
      setPlayerState(STATE_DOWNLOADING);
      if (!data.fatal) return;
      if (data.type === Hls.ErrorTypes.NETWORK_ERROR) {
        player.startLoad();
      } else if (data.type === Hls.ErrorTypes.MEDIA_ERROR) {
        player.recoverMediaError();
      } else {
        player.destroy();
        if (hls === player) hls = null;
      }
    });
    player.on(Hls.Events.FRAG_PARSED, () => setPlayerState(STATE_PLAYING));
    player.loadSource(url);
    player.attachMedia(video);
    hls = player;
  }

  // Starts the player once the node has a playlist for the chosen stream.
  async function pollPlaylist() {
    if (!currentStream || hls) return;
    const id = currentStream;
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), 1000);
    try {
      const res = await fetch(playlistUrl(id), { signal: ctl.signal });
      if (res.status === 200 && currentStream === id && !hls) startPlayer(playlistUrl(id));
    } catch (err) {
      // no playlist yet
    } finally {
      clearTimeout(timer);
    }
  }

  async function pollChat() {
    if (!joinedRoom) return;
    const room = joinedRoom;
    const r = await rpc('ChatGet', { channelID: room, start: lastUUID });
    if (!r || !r.results || room !== joinedRoom) return;
    const history = el('chat-history');
    for (const entry of r.results) {
      if (entry.UUID === lastUUID) continue;
      const line = document.createElement('div');
      line.textContent = String(entry.From || '').slice(-10) + ': ' + entry.Body;
      history.appendChild(line);
    }
    if (r.results.length > 0) lastUUID = r.results[r.results.length - 1].UUID;
    history.scrollTop = history.scrollHeight;
  }

  el('stream-input').addEventListener('change', (e) => chooseStream(e.target.value));
  for (const link of document.querySelectorAll('.example')) {
    link.addEventListener('click', (e) => {
      e.preventDefault();
      chooseStream(link.dataset.streamId);
    });
  }
  el('menu-broadcast').addEventListener('click', (e) => {
    e.preventDefault();
    app.classList.add('broadcaster');
    chooseStream(document.querySelectorAll('.example')[1].dataset.streamId);
  });
  for (const id of ['menu-wallet', 'menu-settings']) {
    el(id).addEventListener('click', (e) => e.preventDefault());
  }
  el('chat-input').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    const body = e.target.value.trim();
    e.target.value = '';
    if (body && currentStream) rpc('ChatSend', { channelID: currentStream, body: body });
  });

  setInterval(refreshStatus, 1000);
  setInterval(pollPlaylist, 1000);
  setInterval(pollChat, 1000);
  refreshStatus();
})();
