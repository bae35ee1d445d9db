// `scripts/devcloud [args]`: the dev cloud as one process, until SIGTERM or SIGINT.

import { type Options, UsageError, parseArguments, readDeployment, usage } from "./config";
import { readSeed } from "./store";

async function main(): Promise<number> {
  const argv = process.argv.slice(2);
  if (argv.includes("--help") || argv.includes("-h")) {
    console.log(usage);
    return 0;
  }
  let options: Options;
  try {
    options = parseArguments(argv);
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    console.error(`devcloud: ${error.message}\n${usage}`);
    return 2;
  }
  let cloud;
  try {
    const deployment = readDeployment(options.deploymentFile);
    const seed = readSeed(options.seedFile);
    // Loaded only now, so that usage errors are not preceded by the library's notices.
    const { startDevCloud } = await import("./server");
    cloud = await startDevCloud({
      deployment,
      seed,
      accessTokenTtlSeconds: options.accessTokenTtlSeconds,
      testControl: options.testControl,
      relayPort: options.relayPort,
      tlsAuthority: options.tlsAuthority,
      portOffset: options.portOffset,
    });
  } catch (error) {
    console.error(`devcloud: ${(error as Error).message}`);
    return 1;
  }
  console.log(
    `devcloud: cloud API ${cloud.cloudApiBaseUrl}, workflow API ${cloud.workflowApiBaseUrl}, ` +
      `identity provider ${cloud.identityBaseUrl}, chat relay ${cloud.relayUrl}` +
        `${cloud.tlsAuthorityFile ? ` (TLS, authority ${cloud.tlsAuthorityFile})` : ""}${options.testControl ? " (test control on)" : ""}`,
  );
  const running = cloud;
  await new Promise<void>((resolve) => {
    const stop = (signal: string) => {
      console.log(`devcloud: ${signal}, stopping`);
      resolve();
    };
    process.once("SIGTERM", () => stop("SIGTERM"));
    process.once("SIGINT", () => stop("SIGINT"));
  });
  await running.close();
  return 0;
}

process.exitCode = await main();
