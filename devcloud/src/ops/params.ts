// Reads an operation's JSON parameters. Every value comes from outside, so each reader
// checks the type and answers 400 with a sentence that names the parameter.

import { ApiFailure } from "../http";

function invalid(message: string): ApiFailure {
  return new ApiFailure(400, "bad_request", message);
}

export class Params {
  constructor(private readonly values: Record<string, unknown>) {}

  private value(name: string): unknown {
    return Object.hasOwn(this.values, name) ? this.values[name] : undefined;
  }

  /** A non-empty text, or a 400. */
  text(name: string): string {
    const value = this.value(name);
    if (typeof value !== "string" || value.trim() === "") throw invalid(`"${name}" is required and must be a text.`);
    return value;
  }

  optionalText(name: string): string | undefined {
    const value = this.value(name);
    if (value === undefined || value === null) return undefined;
    if (typeof value !== "string") throw invalid(`"${name}" must be a text.`);
    return value;
  }

  optionalBoolean(name: string): boolean | undefined {
    const value = this.value(name);
    if (value === undefined || value === null) return undefined;
    if (typeof value !== "boolean") throw invalid(`"${name}" must be true or false.`);
    return value;
  }

  /** A whole number kept within min..max; absent takes the fallback. */
  integer(name: string, fallback: number, min: number, max: number): number {
    const value = this.value(name);
    if (value === undefined || value === null) return fallback;
    if (typeof value !== "number" || !Number.isFinite(value)) throw invalid(`"${name}" must be a number.`);
    return Math.min(max, Math.max(min, Math.floor(value)));
  }

  optionalTextList(name: string): string[] | undefined {
    const value = this.value(name);
    if (value === undefined || value === null) return undefined;
    if (!Array.isArray(value) || !value.every((item) => typeof item === "string")) {
      throw invalid(`"${name}" must be a list of texts.`);
    }
    return value as string[];
  }

  oneOf<T extends string>(name: string, allowed: readonly T[]): T | undefined {
    const value = this.optionalText(name);
    if (value === undefined) return undefined;
    if (!(allowed as readonly string[]).includes(value)) {
      throw invalid(`"${name}" must be one of ${allowed.join(", ")}.`);
    }
    return value as T;
  }

  /** Paging of list operations: `limit` 1..200 (default 50), `offset` from 0. */
  paging(): { limit: number; offset: number } {
    return { limit: this.integer("limit", 50, 1, 200), offset: this.integer("offset", 0, 0, Number.MAX_SAFE_INTEGER) };
  }
}

export function page<T>(items: T[], paging: { limit: number; offset: number }): T[] {
  return items.slice(paging.offset, paging.offset + paging.limit);
}
