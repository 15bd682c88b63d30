// docs/openapi.yaml against the OpenAPI 3.1 schema, and folio-server's recorded answers against
// docs/openapi.yaml.
//
//   node check.mjs document DESCRIPTION
//   node check.mjs answers DESCRIPTION EXCHANGE_DIR
//
// An answer is checked for its status, its content type, its body (JSON Schema 2020-12, by ajv)
// and whether it sets cookies. A request that matches no described path fails the run unless it
// got one of the answers the router gives to paths without a route (404 "404 page not found", a
// trailing-slash redirect) or one the server gives before routing (400, 413, 431).
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import YAML from "yaml";

const [mode, descriptionPath, exchangeDir] = process.argv.slice(2);

async function checkDocument() {
  const validator = new Validator();
  const result = await validator.validate(readFileSync(descriptionPath, "utf8"));
  if (!result.valid) {
    console.error(`${descriptionPath} is not a valid OpenAPI document:`);
    console.error(JSON.stringify(result.errors, null, 2));
    process.exit(1);
  }
  if (!validator.version.startsWith("3.1")) {
    console.error(`${descriptionPath} is OpenAPI ${validator.version}, not 3.1`);
    process.exit(1);
  }
  console.log(`${descriptionPath}: valid OpenAPI ${validator.version}`);
}

// "/api/v1/user/u/{id}" -> a pattern for one segment per parameter; literal segments count for
// the choice between two matches, as the router prefers literal segments.
function templates(doc) {
  return Object.keys(doc.paths).map((path) => {
    const segments = path.split("/");
    const pattern = new RegExp(
      "^" +
        segments
          .map((s) => (/^\{[^}]+\}$/.test(s) ? "[^/]+" : s.replace(/[.*+?^$()|[\]\\]/g, "\\$&")))
          .join("/") +
        "$",
    );
    return { path, pattern, literal: segments.filter((s) => !s.startsWith("{")).length };
  });
}

function findOperation(doc, paths, method, path) {
  let best = null;
  for (const t of paths) {
    if (!t.pattern.test(path)) continue;
    if (!doc.paths[t.path][method.toLowerCase()]) continue;
    if (!best || t.literal > best.literal) best = t;
  }
  return best && { path: best.path, operation: doc.paths[best.path][method.toLowerCase()] };
}

function describedResponse(operation, status) {
  const responses = operation.responses || {};
  return (
    responses[String(status)] || responses[`${String(status)[0]}XX`] || responses.default || null
  );
}

function essence(contentType) {
  return contentType.split(";")[0].trim().toLowerCase();
}

// The server's own answers to requests it will not route (malformed, too large).
function refused(exchange) {
  return [400, 413, 431].includes(exchange.status) && essence(exchange.content_type) === "text/plain";
}

// The router's answers to paths without a route.
function unrouted(exchange) {
  if (exchange.status === 404 && exchange.body === "404 page not found") return true;
  return exchange.status === 301 || exchange.status === 307;
}

function pointer(...parts) {
  return parts.map((p) => String(p).replace(/~/g, "~0").replace(/\//g, "~1")).join("/");
}

// Follows local $refs from `object` found at JSON pointer `at`; gives the object and its pointer.
function follow(doc, object, at) {
  while (object && object.$ref) {
    at = object.$ref.slice(1);
    object = at
      .split("/")
      .slice(1)
      .reduce((o, p) => o?.[p.replace(/~1/g, "/").replace(/~0/g, "~")], doc);
  }
  return { object, at };
}

function checkAnswers() {
  const text = readFileSync(descriptionPath, "utf8");
  const doc = YAML.parse(text);
  const ajv = new Ajv2020({ strict: false, allErrors: true, validateSchema: false });
  addFormats(ajv);
  ajv.addSchema(doc, "folio-openapi");
  const paths = templates(doc);
  const validators = new Map();
  const problems = new Map();  // problem text -> example exchange
  const covered = new Set();
  let checked = 0;
  let unroutedCount = 0;

  const files = readdirSync(exchangeDir).filter((f) => f.endsWith(".jsonl"));
  for (const file of files) {
    for (const line of readFileSync(join(exchangeDir, file), "utf8").split("\n")) {
      if (!line) continue;
      const x = JSON.parse(line);
      const where = `${x.method} ${x.path} -> ${x.status}`;
      const problem = (what) => {
        if (!problems.has(what)) problems.set(what, where);
      };
      if (refused(x)) {
        unroutedCount++;
        continue;
      }
      const found = findOperation(doc, paths, x.method, x.path);
      if (!found) {
        if (unrouted(x)) {
          unroutedCount++;
          continue;
        }
        problem(`no description for ${x.method} ${x.path}`);
        continue;
      }
      checked++;
      const name = `${x.method} ${found.path}`;
      covered.add(name);
      const described = describedResponse(found.operation, x.status);
      if (!described) {
        problem(`${name}: status ${x.status} is not described`);
        continue;
      }
      const statusKey = Object.keys(found.operation.responses).find(
        (k) => found.operation.responses[k] === described,
      );
      const { object: response, at: responseAt } = follow(
        doc, described, "/" + pointer("paths", found.path, x.method.toLowerCase(), "responses",
                                       statusKey));
      const content = response.content || {};
      const hasBody = x.body !== null && x.body !== "";
      if (!hasBody) {
        if (Object.keys(content).length > 0 && !content["*/*"]) {
          problem(`${name} ${x.status}: an empty answer where the description has a body`);
        }
      } else {
        const mediaKey = Object.keys(content).find((k) => essence(k) === essence(x.content_type));
        if (!mediaKey) {
          problem(`${name} ${x.status}: content type "${x.content_type}" is not described`);
        } else if (content[mediaKey].schema && essence(x.content_type).endsWith("json")) {
          const ref = "folio-openapi#" + responseAt + "/" + pointer("content", mediaKey, "schema");
          let validate = validators.get(ref);
          if (!validate) {
            validate = ajv.compile({ $ref: ref });
            validators.set(ref, validate);
          }
          let body;
          try {
            body = JSON.parse(x.body);
          } catch {
            problem(`${name} ${x.status}: the body is not JSON`);
            continue;
          }
          if (!validate(body)) {
            problem(`${name} ${x.status}: ${ajv.errorsText(validate.errors)}`);
          }
        }
      }
      const setCookie = follow(doc, (response.headers || {})["Set-Cookie"], "").object;
      if (x.set_cookie.length > 0 && !setCookie) {
        problem(`${name} ${x.status}: sets ${x.set_cookie.join(", ")} but no Set-Cookie is described`);
      }
      if (x.set_cookie.length === 0 && setCookie && setCookie.required) {
        problem(`${name} ${x.status}: the described Set-Cookie is missing`);
      }
      if (found.path === "/api/v1/openapi.json" && x.status === 200 && hasBody) {
        if (JSON.stringify(JSON.parse(x.body)) !== JSON.stringify(doc)) {
          problem("GET /api/v1/openapi.json does not serve docs/openapi.yaml as built");
        }
      }
    }
  }
  console.log(
    `${checked} answers checked against ${covered.size} operations, ${unroutedCount} unrouted, ` +
      `from ${files.length} files`,
  );
  if (problems.size > 0) {
    for (const [what, example] of problems) console.error(`${what}   (e.g. ${example})`);
    process.exit(1);
  }
}

if (mode === "document") {
  await checkDocument();
} else if (mode === "answers") {
  checkAnswers();
} else {
  console.error("usage: node check.mjs document DESCRIPTION | answers DESCRIPTION EXCHANGE_DIR");
  process.exit(2);
}
