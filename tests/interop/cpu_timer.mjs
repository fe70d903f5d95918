// Processor-time measurement for the speed anchors of the benchmarks. On a shared machine
// the wall clock also counts the time other programs hold the processor, so the figures
// are processor time (user + system) per call.
//
// bestOfRounds(ops, { budgetMs, rounds, warmup }) runs every operation of `ops` (an
// object of name -> function of the call index) for about budgetMs of processor time
// per round, interleaving the operations, and returns for each name the fastest round's
// microseconds per call.

export function timeOne(fn, budgetMs, warmup = 10) {
  for (let i = 0; i < warmup; i++) fn(i);
  const cpu = () => {
    const u = process.cpuUsage();
    return u.user + u.system;
  };
  const budgetUs = budgetMs * 1000;
  const start = cpu();
  let n = 0;
  let used = 0;
  while (used < budgetUs) {
    fn(n++);
    if ((n & 3) === 0) used = cpu() - start;
  }
  return (cpu() - start) / n;
}

export function bestOfRounds(ops, { budgetMs = 300, rounds = 5, warmup = 10 } = {}) {
  const best = {};
  for (let r = 0; r < rounds; r++) {
    for (const [name, fn] of Object.entries(ops)) {
      best[name] = Math.min(best[name] ?? Infinity, timeOne(fn, budgetMs, warmup));
    }
  }
  return best;
}
