// The window's verifying worker, run on a Node worker thread.
import "./worker_self";
import "../../src/chat/verify_worker";
