// The dev cloud's TLS: a server certificate for 127.0.0.1 and localhost, made when it
// starts with the openssl tool and signed by the test authority the program under test
// trusts (or, without one, by a throwaway authority made alongside).

import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, basename, join } from "node:path";

export interface ServerCredentials {
  cert: string;
  key: string;
  /** The authority's certificate file, for clients to trust. */
  authorityFile: string;
  /** Removes the throwaway authority, if one was made; for when the servers stop. */
  dispose(): void;
}

function openssl(args: string[]): void {
  try {
    execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
  } catch (error) {
    const detail = (error as { stderr?: Buffer }).stderr?.toString().trim() || (error as Error).message;
    throw new Error(`openssl failed: ${detail}`);
  }
}

/** The key that belongs to an authority file: "<name>-key.pem" beside "<name>.pem". */
export function authorityKeyFile(authorityFile: string): string {
  return join(dirname(authorityFile), basename(authorityFile).replace(/\.pem$/, "") + "-key.pem");
}

/**
 * Issues a fresh server certificate. `authorityFile` names the authority to sign with (its
 * key beside it); null makes a throwaway one, kept until `dispose`.
 */
export function makeServerCredentials(authorityFile: string | null): ServerCredentials {
  const folder = mkdtempSync(join(tmpdir(), "devcloud-tls-"));
  const curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  let authority = authorityFile;
  if (authority === null) {
    authority = join(folder, "authority.pem");
    openssl(["req", "-x509", ...curve, "-days", "2", "-subj", "/CN=Dev cloud throwaway authority",
      "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
      "-keyout", authorityKeyFile(authority), "-out", authority]);
  } else if (!existsSync(authority) || !existsSync(authorityKeyFile(authority))) {
    throw new Error(`the TLS authority ${authority} or its key ${authorityKeyFile(authority)} is missing`);
  }
  const key = join(folder, "server-key.pem");
  const request = join(folder, "server.csr");
  const extensions = join(folder, "server.ext");
  const cert = join(folder, "server.pem");
  writeFileSync(extensions, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl(["req", "-new", ...curve, "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", request]);
  openssl(["x509", "-req", "-in", request, "-CA", authority, "-CAkey", authorityKeyFile(authority), "-days", "2",
    "-extfile", extensions, "-out", cert]);
  const throwaway = authorityFile === null;
  const credentials = {
    cert: readFileSync(cert, "utf8"),
    key: readFileSync(key, "utf8"),
    authorityFile: authority,
    dispose: () => throwaway && rmSync(folder, { recursive: true, force: true }),
  };
  // The server's own key lives on only in this process.
  for (const file of [key, request, extensions, cert]) rmSync(file, { force: true });
  if (!throwaway) rmSync(folder, { recursive: true, force: true });
  return credentials;
}
