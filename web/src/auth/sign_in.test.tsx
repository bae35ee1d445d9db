import { afterEach, describe, expect, it } from "vitest";
import { button, click, find, mount, until } from "../test/render";
import { cancelledMessage, type SignInOptions } from "./client";
import { SignInScreen } from "./sign_in";

let cleanup: (() => void) | null = null;
afterEach(() => cleanup?.());

function fakeAuth() {
  const attempts: { options: SignInOptions; resolve: () => void; reject: (e: Error) => void }[] = [];
  return {
    attempts,
    signIn(options: SignInOptions = {}) {
      return new Promise<void>((resolve, reject) => {
        options.signal?.addEventListener("abort", () => reject(new Error(cancelledMessage)));
        attempts.push({ options, resolve, reject });
      });
    },
  };
}

describe("sign-in screen", () => {
  it("waits with the link to copy, cancels, fails with the sentence and signs in", async () => {
    const auth = fakeAuth();
    let signedIn = 0;
    const { root, unmount } = await mount(
      <SignInScreen auth={auth} notice="Your session ended." onSignedIn={() => (signedIn += 1)} />,
    );
    cleanup = unmount;
    expect(root.textContent).toContain("Your session ended.");
    expect(document.activeElement).toBe(button(root, "Sign in"));

    await click(button(root, "Sign in"));
    expect(root.textContent).toContain("Finish signing in in your browser");
    auth.attempts[0].options.onLink!("https://auth.example.test/oauth2/authorize?state=s");
    const field = await until(() => find<HTMLInputElement>(root, "input#sign-in-link"));
    expect(field.value).toBe("https://auth.example.test/oauth2/authorize?state=s");
    expect(field.readOnly).toBe(true);
    expect(root.querySelector("label[for=sign-in-link]")).not.toBeNull();
    button(root, "Copy");
    expect(document.activeElement).toBe(button(root, "Cancel"));

    await click(button(root, "Cancel"));
    expect(auth.attempts[0].options.signal!.aborted).toBe(true);
    await until(() => button(root, "Sign in"));
    expect(root.textContent).not.toContain("Your session ended.");

    await click(button(root, "Sign in"));
    auth.attempts[1].reject(new Error("Sign-in state mismatch — please try again."));
    await until(() => expect(root.querySelector("[role=alert]")?.textContent).toBe("Sign-in state mismatch — please try again."));
    expect(document.activeElement).toBe(button(root, "Sign in again"));

    await click(button(root, "Sign in again"));
    auth.attempts[2].resolve();
    await until(() => expect(signedIn).toBe(1));
  });
});
