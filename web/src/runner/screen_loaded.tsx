import { useEffect, useState } from "preact/hooks";
import { chooseImageArchive, RunnerClient, sessionCloud, thisComputer } from "./client";
import { RunnersPage } from "./page";

export function LoadedRunnersScreen() {
  const [ready, setReady] = useState<{ client: RunnerClient; platform: string | null; arch: string | null } | null>(null);
  useEffect(() => {
    let client: RunnerClient | null = null;
    let gone = false;
    void (async () => {
      const [cloud, computer] = await Promise.all([sessionCloud().catch(() => null), thisComputer()]);
      if (gone) return;
      client = new RunnerClient({ cloud: cloud ?? signedOut });
      setReady({ client, ...computer });
      await client.open();
    })();
    return () => {
      gone = true;
      client?.close();
    };
  }, []);
  return ready ? <RunnersPage client={ready.client} platform={ready.platform} arch={ready.arch} chooseArchive={chooseImageArchive} /> : <p class="loading">Loading…</p>;
}

const signedOut = {
  organization: () => null,
  op: () => Promise.reject(new Error("Sign in first.")),
  whoIs: () => Promise.reject(new Error("Sign in first.")),
};
