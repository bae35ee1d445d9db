// The page's half of the contract check: the commands and events the TypeScript contract
// declares (host/contract.ts with every feature's augmentation, read by the compiler)
// against the one list in host/contract.json, which the host's test checks against the
// commands the program registers. Runs in tests only: it brings the compiler.
import ts from "typescript";

/** The one list of names both sides check against. */
export interface ContractList {
  commands: string[];
  events: string[];
  /** Registered by the host, not used by the page: name → why. */
  hostOnly: Record<string, string>;
}

export interface Declared {
  commands: string[];
  events: string[];
}

/** The program of a tsconfig file, with every file it includes. */
export function projectProgram(tsconfig: string): ts.Program {
  const parsed = ts.getParsedCommandLineOfConfigFile(tsconfig, {}, {
    ...ts.sys,
    onUnRecoverableConfigFileDiagnostic: (diagnostic) => {
      throw new Error(ts.flattenDiagnosticMessageText(diagnostic.messageText, "\n"));
    },
  });
  if (!parsed) throw new Error(`cannot read ${tsconfig}`);
  // Only declarations are read: the standard library and the global types would cost
  // most of the time and add no member to the contract.
  return ts.createProgram(parsed.fileNames, { ...parsed.options, noLib: true, types: [] });
}

/**
 * The member names of the contract's interfaces as the compiler merges them: the
 * contract file's own declarations and every `declare module` augmentation.
 */
export function declaredNames(program: ts.Program, contractFile: string): Declared {
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(contractFile);
  if (!source) throw new Error(`${contractFile} is not part of the program`);
  const module = checker.getSymbolAtLocation(source);
  if (!module) throw new Error(`${contractFile} is not a module`);
  const exported = checker.getExportsOfModule(module);
  const members = (name: string): string[] => {
    const symbol = exported.find((s) => s.name === name);
    if (!symbol) throw new Error(`${contractFile} declares no ${name}`);
    return checker.getPropertiesOfType(checker.getDeclaredTypeOfSymbol(symbol)).map((p) => p.name);
  };
  return {
    commands: [...members("HostCommands"), ...members("HostRawCommands")].sort(),
    events: members("HostEvents").sort(),
  };
}

/** Where the page's contract and the list disagree, one sentence each; empty when they agree. */
export function disagreements(declared: Declared, list: ContractList): string[] {
  const problems: string[] = [];
  const commands = new Set(declared.commands);
  const events = new Set(declared.events);
  const listed = new Set(list.commands);
  const own = new Set(Object.keys(list.hostOnly));
  for (const name of commands) {
    if (own.has(name)) problems.push(`command \`${name}\` is declared for the page but listed as the host's own`);
    else if (!listed.has(name)) problems.push(`command \`${name}\` is declared for the page but not in the list`);
  }
  for (const name of listed) {
    if (!commands.has(name)) problems.push(`command \`${name}\` is in the list but the page's contract does not declare it`);
  }
  for (const name of events) {
    if (!list.events.includes(name)) problems.push(`event \`${name}\` is declared for the page but not in the list`);
  }
  for (const name of list.events) {
    if (!events.has(name)) problems.push(`event \`${name}\` is in the list but the page's contract does not declare it`);
  }
  return problems;
}

/** A program of source files held in memory (a fixture), without the standard library. */
export function memoryProgram(files: Record<string, string>): ts.Program {
  const options: ts.CompilerOptions = { noLib: true, module: ts.ModuleKind.ESNext, moduleResolution: ts.ModuleResolutionKind.Bundler };
  const host = ts.createCompilerHost(options);
  host.fileExists = (name) => name in files;
  host.directoryExists = (name) => Object.keys(files).some((file) => file.startsWith(name.replace(/\/?$/, "/")));
  host.readFile = (name) => files[name];
  host.getSourceFile = (name, language) =>
    name in files ? ts.createSourceFile(name, files[name], language) : undefined;
  return ts.createProgram(Object.keys(files), options, host);
}
