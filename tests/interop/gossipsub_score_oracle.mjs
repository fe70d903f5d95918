// Runs a scripted sequence of peer events through @libp2p/gossipsub's PeerScore on a
// stepped clock and prints the scores it computes, so that a test can run the same script
// through our scorer and compare.
//
// stdin: one JSON object
//   params:  peer score parameters with @libp2p/gossipsub's names (durations in ms),
//            topics: {name: topic params}, appScores: {peer: value} for the app score
//   peers:   the peer names whose scores each checkpoint reports
//   ops:     [{op, ...}] with op one of
//     add {peer, ips}          a connected peer and the IPs it is counted under
//     remove {peer}            graft {peer, topic}        prune {peer, topic}
//     penalty {peer, count}    advance {ms}               refresh
//     validate {msg}           deliver {peer, msg, topic} duplicate {peer, msg, topic}
//     reject {peer, msg, topic, reason: "reject" | "ignore" | "error" | "blacklisted"}
//     score                    checkpoint: records every listed peer's score
// stdout: {"checkpoints": [{peer: score, ...}, ...]}
import { PeerScore, createPeerScoreParams, createTopicScoreParams } from '@libp2p/gossipsub/score'
import { RejectReason } from '@libp2p/gossipsub/types'

let now = 1_000_000_000
Date.now = () => now

const input = JSON.parse(await new Promise((resolve) => {
  let text = ''
  process.stdin.setEncoding('utf8')
  process.stdin.on('data', (d) => { text += d })
  process.stdin.on('end', () => resolve(text))
}))

const topics = {}
for (const [name, t] of Object.entries(input.params.topics)) topics[name] = createTopicScoreParams(t)
const appScores = input.params.appScores ?? {}
const params = createPeerScoreParams({
  ...input.params,
  topics,
  appSpecificScore: (p) => appScores[p] ?? 0,
  IPColocationFactorWhitelist: new Set(input.params.IPColocationFactorWhitelist ?? [])
})

const silent = Object.assign(() => {}, { error () {}, trace () {}, enabled: false })
const logger = { forComponent: () => silent }
const ps = new PeerScore(params, null, logger, { scoreCacheValidityMs: 0 })

const reasons = {
  reject: RejectReason.Reject,
  ignore: RejectReason.Ignore,
  error: RejectReason.Error,
  blacklisted: RejectReason.Blacklisted
}

const checkpoints = []
for (const o of input.ops) {
  switch (o.op) {
    case 'add':
      ps.addPeer(o.peer)
      for (const ip of o.ips ?? []) ps.addIP(o.peer, ip)
      break
    case 'remove': ps.removePeer(o.peer); break
    case 'graft': ps.graft(o.peer, o.topic); break
    case 'prune': ps.prune(o.peer, o.topic); break
    case 'penalty': ps.addPenalty(o.peer, o.count, 'test'); break
    case 'advance': now += o.ms; break
    case 'refresh': ps.refreshScores(); break
    case 'validate': ps.validateMessage(o.msg); break
    case 'deliver': ps.deliverMessage(o.peer, o.msg, o.topic); break
    case 'duplicate': ps.duplicateMessage(o.peer, o.msg, o.topic); break
    case 'reject': ps.rejectMessage(o.peer, o.msg, o.topic, reasons[o.reason]); break
    case 'score': {
      const cp = {}
      for (const p of input.peers) cp[p] = ps.score(p)
      checkpoints.push(cp)
      break
    }
    default: throw new Error(`unknown op ${o.op}`)
  }
}
process.stdout.write(JSON.stringify({ checkpoints }) + '\n')
