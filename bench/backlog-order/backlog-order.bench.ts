// Ordering the stored events of a start. The relays hand out a backlog
// newest wrap first with shuffled rumor times; message sync gathers it and
// processes it in the order the rumors were written. Measured: wall time from
// the end of the gathering until the last event has been handed to
// processing, for BENCH_EVENTS events (40,000 by default; also 1,000 and
// 10,000), with processing itself reduced to nothing. Run on demand:
// bench/backlog-order/run.sh
import { getEventHash } from "nostr-tools/pure";
import type { Rumor } from "../../frontend/nostr/giftwrap";
import { MessageSync } from "../../frontend/conversations/messageSync";
import { MemoryStorage } from "../../frontend/conversations/storage";
import { quietLogger } from "../../frontend/tests/engines";
import { generatePrivateKey, getPublicKey } from "../../frontend/vault/keys";

const sizes = process.env.BENCH_EVENTS ? [Number(process.env.BENCH_EVENTS)] : [1_000, 10_000, 40_000];
const sk = generatePrivateKey();
const pk = getPublicKey(sk);
const author = getPublicKey(generatePrivateKey());

async function run(count: number): Promise<void> {
  let onRumor: ((rumor: Rumor, seal: string) => void) | undefined;
  let storedEnd: (() => void) | undefined;
  const sync = new MessageSync({
    db: {} as never,
    mls: {} as never,
    membership: {} as never,
    resync: {} as never,
    registry: {} as never,
    relays: {
      subscribeWrapped: (_pk, _sk, cb, _reject, end) => {
        onRumor = cb;
        storedEnd = end;
        return () => undefined;
      },
      subscribe: (_filter, _cb, end) => {
        end();
        return () => undefined;
      },
      fetchProfile: async () => null,
    },
    pageStorage: new MemoryStorage(),
    logger: quietLogger,
  });
  let handled = 0;
  sync.processIncomingEvent = async () => {
    handled++;
  };
  const stop = sync.startMessageSync({ myPublicKey: pk, privateKey: sk });
  const base = 1_700_000_000;
  const rumors: Rumor[] = [];
  for (let i = 0; i < count; i++) {
    const r = { pubkey: author, created_at: base + Math.floor(Math.random() * count), kind: 21000, tags: [], content: "m" + i };
    rumors.push({ ...r, id: getEventHash(r as never) } as Rumor);
  }
  for (const r of rumors) onRumor!(r, author);
  // The gathering ends once the relays have handed over their stored events.
  const t0 = performance.now();
  storedEnd!();
  await sync.whenIdle();
  const ms = performance.now() - t0;
  stop();
  if (handled !== count) throw new Error(`handled ${handled} of ${count}`);
  console.log(`${count} events: ordered and handed out in ${ms.toFixed(0)} ms`);
}

async function main() {
  for (const n of sizes) await run(n);
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error);
    process.exit(1);
  },
);
