// What the dev cloud listens on and whom it trusts, read from a deployment file (the same
// flat JSON object of strings the desktop program is built with) and the command line.

import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

export interface Deployment {
  cloudApiBaseUrl: string;
  workflowApiBaseUrl: string;
  identityBaseUrl: string;
  identityClientId: string;
  identityLogoutUri: string;
}

export interface Options {
  deploymentFile: string;
  seedFile: string;
  /** Overrides the seed's access-token lifetime. */
  accessTokenTtlSeconds: number | null;
  testControl: boolean;
  /** The chat relay's port; null for the identity provider's port + 2. */
  relayPort: number | null;
  /** The authority that signs the https servers' certificate; null for a throwaway one. */
  tlsAuthority: string | null;
  /** Added to every port listened on, while the origins named stay the deployment's. */
  portOffset: number;
}

export const repositoryRoot = fileURLToPath(new URL("../../", import.meta.url));
export const defaultDeploymentFile = fileURLToPath(new URL("../../config/deployment.dev.json", import.meta.url));
export const defaultSeedFile = fileURLToPath(new URL("../seed.json", import.meta.url));

export const usage = `usage: devcloud [--deployment <file>] [--seed <file>] [--access-token-ttl <seconds>] [--relay-port <port>]
                [--tls-authority <file>] [--port-offset <n>] [--test-control]

  --deployment <file>        deployment file naming the ports, client id and logout URI
                             (default: config/deployment.dev.json)
  --seed <file>              data set to start from (default: devcloud/seed.json)
  --access-token-ttl <s>     lifetime of access tokens in seconds (default: the seed's)
  --relay-port <port>        the chat relay's port (default: the identity provider's + 2)
  --tls-authority <file>     with https origins in the deployment file: the authority
                             (<name>.pem, its key in <name>-key.pem) that signs the
                             servers' certificate (default: a throwaway one)
  --port-offset <n>          listen on every port plus n while naming the deployment's
                             origins (issuer, relay URL), for a proxy on the deployment's
                             ports in front (benchmarks; default 0)
  --test-control             serve /__test/* on the cloud API port (tests only)`;

export class UsageError extends Error {}

export function parseArguments(argv: string[]): Options {
  const options: Options = {
    deploymentFile: defaultDeploymentFile,
    seedFile: defaultSeedFile,
    accessTokenTtlSeconds: null,
    testControl: false,
    relayPort: null,
    tlsAuthority: null,
    portOffset: 0,
  };
  for (let i = 0; i < argv.length; i++) {
    const argument = argv[i];
    const value = (): string => {
      const next = argv[++i];
      if (next === undefined) throw new UsageError(`${argument} needs a value`);
      return next;
    };
    switch (argument) {
      case "--deployment":
        options.deploymentFile = value();
        break;
      case "--seed":
        options.seedFile = value();
        break;
      case "--access-token-ttl": {
        const text = value();
        const seconds = Number(text);
        if (!/^\d+$/.test(text) || seconds < 1) {
          throw new UsageError(`--access-token-ttl must be a whole number of seconds, not "${text}"`);
        }
        options.accessTokenTtlSeconds = seconds;
        break;
      }
      case "--relay-port": {
        const text = value();
        const port = Number(text);
        if (!/^\d+$/.test(text) || port < 1 || port > 65535) throw new UsageError(`--relay-port must be a port number, not "${text}"`);
        options.relayPort = port;
        break;
      }
      case "--tls-authority":
        options.tlsAuthority = value();
        break;
      case "--port-offset": {
        const text = value();
        const offset = Number(text);
        if (!/^\d+$/.test(text) || offset > 10000) throw new UsageError(`--port-offset must be a whole number up to 10000, not "${text}"`);
        options.portOffset = offset;
        break;
      }
      case "--test-control":
        options.testControl = true;
        break;
      default:
        throw new UsageError(`unknown argument "${argument}"`);
    }
  }
  return options;
}

function member(file: string, json: Record<string, unknown>, name: string): string {
  const value = json[name];
  if (typeof value !== "string" || value === "") {
    throw new Error(`${file}: "${name}" is missing or not a text`);
  }
  return value;
}

function loopbackUrl(file: string, name: string, text: string): URL {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw new Error(`${file}: "${name}" is not a URL: ${text}`);
  }
  if ((url.protocol !== "http:" && url.protocol !== "https:") || url.hostname !== "127.0.0.1" || url.port === "") {
    throw new Error(`${file}: "${name}" must be http://127.0.0.1:<port> or https://127.0.0.1:<port>, not ${text}`);
  }
  return url;
}

export function readDeployment(file: string): Deployment {
  let json: unknown;
  try {
    json = JSON.parse(readFileSync(file, "utf8"));
  } catch (error) {
    throw new Error(`cannot read the deployment file ${file}: ${(error as Error).message}`);
  }
  if (typeof json !== "object" || json === null || Array.isArray(json)) {
    throw new Error(`${file}: not a JSON object`);
  }
  const record = json as Record<string, unknown>;
  const origin = (name: string): string => loopbackUrl(file, name, member(file, record, name)).origin;
  const deployment: Deployment = {
    cloudApiBaseUrl: origin("cloud_api_base_url"),
    workflowApiBaseUrl: origin("workflow_api_base_url"),
    identityBaseUrl: origin("identity_base_url"),
    identityClientId: member(file, record, "identity_client_id"),
    identityLogoutUri: member(file, record, "identity_logout_uri"),
  };
  loopbackUrl(file, "identity_logout_uri", deployment.identityLogoutUri);
  // One process serves all of them, with TLS or without.
  const schemes = new Set([deployment.cloudApiBaseUrl, deployment.workflowApiBaseUrl, deployment.identityBaseUrl].map(isSecure));
  if (schemes.size > 1) throw new Error(`${file}: the cloud API, workflow API and identity provider must all be http or all https`);
  return deployment;
}

export function isSecure(origin: string): boolean {
  return new URL(origin).protocol === "https:";
}

export function portOf(origin: string): number {
  return Number(new URL(origin).port);
}
