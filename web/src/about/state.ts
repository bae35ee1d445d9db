// What the About page shows, without any I/O: which deployment the program talks to, and
// the licence notice split into its components.

export interface NoticeComponent {
  name: string;
  version: string;
  /** "C++ library (Debian package)", "JavaScript package (MIT)", … */
  kind: string;
  text: string;
}

export interface Notice {
  intro: string;
  components: NoticeComponent[];
}

const heading = /^=== (\S+) (\S+) · (.+) ===$/;

/** The notice as the build writes it: an introduction, then one section per component. */
export function parseNotice(text: string): Notice {
  const lines = text.split("\n");
  const intro: string[] = [];
  const components: NoticeComponent[] = [];
  let body: string[] | null = null;
  const close = () => {
    if (body !== null) components[components.length - 1].text = body.join("\n").trim();
  };
  for (const line of lines) {
    const match = heading.exec(line);
    if (match) {
      close();
      components.push({ name: match[1], version: match[2], kind: match[3], text: "" });
      body = [];
    } else if (body !== null) {
      body.push(line);
    } else {
      intro.push(line);
    }
  }
  close();
  return { intro: intro.join("\n").trim(), components };
}

/** "Production", or the dev cloud's address for a build that talks to a local stand-in. */
export function deploymentText(cloudApiBaseUrl: string): string {
  let host = "";
  try {
    host = new URL(cloudApiBaseUrl).hostname;
  } catch {
    return `Unknown (${cloudApiBaseUrl})`;
  }
  const local = host === "127.0.0.1" || host === "localhost" || host === "[::1]";
  return local ? `Dev cloud at ${cloudApiBaseUrl}` : "Production";
}
