// Saving a file the web UI made or fetched: the host asks the person where to put it.
import { invokeRaw } from "./host";

/**
 * The name as the `x-file-name` header carries it: header values must be Latin-1 and
 * the host accepts only visible ASCII, so every character outside printable ASCII
 * becomes "_" (one per character, not per UTF-16 unit).
 */
export function headerFileName(name: string): string {
  let out = "";
  for (const character of name) {
    const code = character.codePointAt(0) ?? 0;
    out += code >= 0x20 && code <= 0x7e ? character : "_";
  }
  return out;
}

function blobBytes(blob: Blob): Promise<ArrayBuffer> {
  if (typeof blob.arrayBuffer === "function") return blob.arrayBuffer();
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as ArrayBuffer);
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(blob);
  });
}

/**
 * Saves `data` under a suggested name. Answers the path the person chose, or null when
 * they cancelled. The bytes always travel as an ArrayBuffer: a Blob body would crash
 * the webview's custom-scheme reader.
 */
export async function saveDownload(data: Blob | ArrayBuffer | Uint8Array | string, name: string): Promise<string | null> {
  let bytes: ArrayBuffer | Uint8Array;
  if (typeof data === "string") bytes = new TextEncoder().encode(data);
  else if (data instanceof Blob) bytes = await blobBytes(data);
  else bytes = data;
  return invokeRaw("save_download", bytes, { "x-file-name": headerFileName(name) });
}
