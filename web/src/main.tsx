import { render } from "preact";
import { App } from "./app";
import { startDesktop } from "./desktop";
import { applyTheme, themeChoice } from "./general/client";
import "./style.css";

// A chosen theme applies before the first paint; following the system needs nothing.
const theme = themeChoice();
if (theme !== "system") applyTheme(theme).catch(() => {});
startDesktop();
render(<App />, document.getElementById("app")!);
