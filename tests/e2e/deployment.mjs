// The deployment the program under test was built with: the build passes its file as
// TQ_DEPLOYMENT_FILE, and for a TLS build the authority its program trusts as
// TQ_TEST_AUTHORITY, which the dev cloud then signs its certificate with. (This test
// process and the stand-in browser trust it through NODE_EXTRA_CA_CERTS.)
import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

export const deploymentFile = process.env.TQ_DEPLOYMENT_FILE || join(repo, "config/deployment.test.json");
export const deployment = JSON.parse(readFileSync(deploymentFile, "utf8"));
export const testAuthority = process.env.TQ_TEST_AUTHORITY || null;
const secure = new URL(deployment.cloud_api_base_url).protocol === "https:";

/** The dev cloud's arguments for this deployment. */
export const devcloudArguments = ["--deployment", deploymentFile, ...(testAuthority ? ["--tls-authority", testAuthority] : [])];

/** The chat relay: the identity provider's port + 2. */
export const relayUrl = `${secure ? "wss" : "ws"}://127.0.0.1:${Number(new URL(deployment.identity_base_url).port) + 2}`;
