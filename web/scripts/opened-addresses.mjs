// Lists every address the page can ask the URL opener to open, read from the page's own
// sources, so that a test can hold each against the opener's allowed addresses.
//
//   node scripts/opened-addresses.mjs     one JSON line per address: {"address", "at"}
//
// It starts at every call of the page's openers (`openLink`, `openUrl`) and follows the
// argument back through the sources with TypeScript's own reading of them: text constants,
// templates, `??`, `||` and `?:` choices, variables, object members and the page's own
// functions (their return values, with the arguments of the call). The product website's
// address, which the shell gives the page at start (`websiteUrl` of the application facts),
// is written "{websiteUrl}". A part that comes from outside the page's sources (the user,
// the service, a library) is a hole: an address that begins with one (the update notice's
// own download address) is not the page's and is left out; a hole further on is written as
// a sample path piece, "x". An argument the script cannot follow at all fails the run, so a
// new way of building an address cannot slip past the test unread.

import { readdirSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const OPENERS = new Set(["openLink", "openUrl"]);
const WEBSITE = "{websiteUrl}";
const HOLE = Symbol("hole");
const SAMPLE = "x";
const MAX_DEPTH = 12;

function sources(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

const config = ts.parseJsonConfigFileContent(ts.readConfigFile(join(root, "tsconfig.json"), ts.sys.readFile).config, ts.sys, root);
const program = ts.createProgram(sources(join(root, "src")), config.options);
const checker = program.getTypeChecker();
const ownFile = (node) => node.getSourceFile().fileName.startsWith(join(root, "src"));

// An address is a list of parts: texts and holes. `resolve` gives every address an
// expression can have, or null when it cannot tell at all.
const joined = (left, right) => left.flatMap((a) => right.map((b) => [...a, ...b]));

function declarationOf(node) {
  let symbol = checker.getSymbolAtLocation(node);
  if (symbol && symbol.flags & ts.SymbolFlags.Alias) symbol = checker.getAliasedSymbol(symbol);
  return symbol?.valueDeclaration ?? symbol?.declarations?.[0];
}

// The object literal a variable holds, for reading its members.
function objectLiteralOf(expression) {
  const declaration = ts.isIdentifier(expression) ? declarationOf(expression) : undefined;
  const initializer = declaration && ts.isVariableDeclaration(declaration) ? declaration.initializer : undefined;
  return initializer && ts.isObjectLiteralExpression(initializer) ? initializer : undefined;
}

function resolveFunction(declaration, args, bindings, depth) {
  const inner = new Map(bindings);
  declaration.parameters.forEach((parameter, index) => {
    const given = index < args.length ? args[index] : parameter.initializer;
    inner.set(parameter.name.getText(), given ? (resolve(given, bindings, depth + 1) ?? [[HOLE]]) : [[HOLE]]);
  });
  if (declaration.body && !ts.isBlock(declaration.body)) return resolve(declaration.body, inner, depth + 1);
  const results = [];
  const visit = (node) => {
    if (ts.isFunctionLike(node) && node !== declaration) return;
    if (ts.isReturnStatement(node) && node.expression) results.push(...(resolve(node.expression, inner, depth + 1) ?? [[HOLE]]));
    ts.forEachChild(node, visit);
  };
  if (declaration.body) visit(declaration.body);
  return results;
}

function resolve(node, bindings, depth = 0) {
  if (depth > MAX_DEPTH) return [[HOLE]];
  if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) return [[node.text]];
  if (node.kind === ts.SyntaxKind.NullKeyword || (ts.isIdentifier(node) && node.text === "undefined")) return [];
  if (ts.isParenthesizedExpression(node) || ts.isAsExpression(node) || ts.isNonNullExpression(node)) return resolve(node.expression, bindings, depth);
  if (ts.isTemplateExpression(node)) {
    let out = [[node.head.text]];
    for (const span of node.templateSpans) {
      out = joined(out, resolve(span.expression, bindings, depth + 1) ?? [[HOLE]]);
      out = joined(out, [[span.literal.text]]);
    }
    return out;
  }
  if (ts.isConditionalExpression(node)) {
    return [...(resolve(node.whenTrue, bindings, depth + 1) ?? [[HOLE]]), ...(resolve(node.whenFalse, bindings, depth + 1) ?? [[HOLE]])];
  }
  if (ts.isBinaryExpression(node)) {
    const kind = node.operatorToken.kind;
    const left = resolve(node.left, bindings, depth + 1) ?? [[HOLE]];
    const right = resolve(node.right, bindings, depth + 1) ?? [[HOLE]];
    if (kind === ts.SyntaxKind.QuestionQuestionToken || kind === ts.SyntaxKind.BarBarToken) return [...left, ...right];
    if (kind === ts.SyntaxKind.PlusToken) return joined(left, right);
    return [[HOLE]];
  }
  if (ts.isIdentifier(node)) {
    if (bindings.has(node.text)) return bindings.get(node.text);
    const declaration = declarationOf(node);
    if (!declaration || !ownFile(declaration)) return [[HOLE]];
    if (ts.isVariableDeclaration(declaration)) return declaration.initializer ? resolve(declaration.initializer, bindings, depth + 1) : [[HOLE]];
    if (ts.isShorthandPropertyAssignment(declaration)) return resolve(declaration.name, bindings, depth + 1);
    return [[HOLE]];
  }
  if (ts.isPropertyAccessExpression(node)) {
    if (node.name.text === "websiteUrl") return [[WEBSITE]];
    const literal = objectLiteralOf(node.expression);
    const member = literal?.properties.find((p) => p.name?.getText() === node.name.text);
    if (member && ts.isPropertyAssignment(member)) return resolve(member.initializer, bindings, depth + 1);
    const declaration = declarationOf(node.name);
    if (declaration && ownFile(declaration) && ts.isVariableDeclaration(declaration) && declaration.initializer) {
      return resolve(declaration.initializer, bindings, depth + 1);
    }
    return [[HOLE]];
  }
  if (ts.isCallExpression(node)) {
    const declaration = declarationOf(node.expression);
    if (!declaration || !ownFile(declaration)) return [[HOLE]];
    const fn = ts.isVariableDeclaration(declaration) ? declaration.initializer : declaration;
    if (fn && (ts.isFunctionDeclaration(fn) || ts.isArrowFunction(fn) || ts.isFunctionExpression(fn))) {
      return resolveFunction(fn, node.arguments, bindings, depth);
    }
    return [[HOLE]];
  }
  return null;
}

const found = new Map();
const unread = [];
for (const file of program.getSourceFiles()) {
  if (!ownFile(file)) continue;
  const visit = (node) => {
    if (ts.isCallExpression(node) && ts.isIdentifier(node.expression) && OPENERS.has(node.expression.text) && node.arguments.length > 0) {
      const { line } = file.getLineAndCharacterOfPosition(node.getStart());
      const at = `${relative(root, file.fileName)}:${line + 1}`;
      const addresses = resolve(node.arguments[0], new Map());
      if (addresses === null) unread.push(`${at}: ${node.arguments[0].getText()}`);
      for (const parts of addresses ?? []) {
        if (parts[0] === HOLE) continue;
        const address = parts.map((part) => (part === HOLE ? SAMPLE : part)).join("");
        found.set(`${address} ${at}`, { address, at });
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
}

if (unread.length > 0) {
  console.error(`cannot read the address opened at:\n${unread.join("\n")}`);
  process.exit(1);
}
for (const line of found.values()) console.log(JSON.stringify(line));
