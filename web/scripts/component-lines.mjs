// Lists the page's component functions (capitalised functions in .tsx files) by length, with how many
// hook calls each makes, so large components that mix data and layout are easy to find.
// Usage: node scripts/component-lines.mjs [min-lines]   (from web/)
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import ts from 'typescript';

const root = resolve(import.meta.dirname, '..', 'src');
const min = Number(process.argv[2] ?? 100);

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return files(path);
    return name.endsWith('.tsx') && !name.endsWith('.test.tsx') ? [path] : [];
  });
}

function hookCalls(node) {
  let count = 0;
  const visit = (n) => {
    if (ts.isCallExpression(n) && /^use[A-Z]/.test(n.expression.getText())) count++;
    ts.forEachChild(n, visit);
  };
  visit(node);
  return count;
}

const rows = [];
for (const path of files(root)) {
  const source = ts.createSourceFile(path, readFileSync(path, 'utf8'), ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX);
  const add = (name, node) => {
    const first = source.getLineAndCharacterOfPosition(node.getStart()).line;
    const last = source.getLineAndCharacterOfPosition(node.getEnd()).line;
    rows.push({ name, file: relative(root, path), lines: last - first + 1, hooks: hookCalls(node) });
  };
  for (const statement of source.statements) {
    if (ts.isFunctionDeclaration(statement) && statement.name && /^[A-Z]/.test(statement.name.text)) add(statement.name.text, statement);
    if (ts.isVariableStatement(statement)) {
      for (const decl of statement.declarationList.declarations) {
        const init = decl.initializer;
        if (ts.isIdentifier(decl.name) && /^[A-Z]/.test(decl.name.text) && init && (ts.isArrowFunction(init) || ts.isFunctionExpression(init))) add(decl.name.text, init);
      }
    }
  }
}
rows.sort((a, b) => b.lines - a.lines);
for (const row of rows.filter((r) => r.lines >= min)) console.log(`${String(row.lines).padStart(5)} ${String(row.hooks).padStart(4)} hooks  ${row.name}  ${row.file}`);
