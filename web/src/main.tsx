import { render } from "preact";
import { App } from "./app";
import { startDesktop } from "./desktop";
import "./style.css";

startDesktop();
render(<App />, document.getElementById("app")!);
