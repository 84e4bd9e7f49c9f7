// docs/openapi.yaml (or docs/admin.yaml), read and resolved once, and the check of one real reply against it: the reply's
// status must be documented for the operation its request names, its Content-Type must be one the
// response lists (or none, where the response lists none), its body must fit that media type's
// schema, and its headers must be the documented ones with documented values.
import { compileErrors, dereference, validate } from '@readme/openapi-parser';
import Ajv2020 from 'ajv/dist/2020.js';
import { fileURLToPath } from 'node:url';

export const descriptionFile = fileURLToPath(new URL('../../../docs/openapi.yaml', import.meta.url));
// The admin port's own document, held to the server the same way.
export const adminDescriptionFile = fileURLToPath(new URL('../../../docs/admin.yaml', import.meta.url));

const operationMethods = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

// Headers that frame every reply (the document's "Framing" section); any other header on the wire
// must be documented for the response. A framing header that a response documents is checked too.
const framingHeaders = new Set(['date', 'content-length', 'connection', 'content-type']);

// The path of a request target: origin form, absolute form (routed by its path) or "*".
function targetPath(target) {
  if (target === '*') return '*';
  const absolute = /^[a-z][a-z0-9+.-]*:\/\/[^/?]*/i.exec(target);
  const rest = absolute ? target.slice(absolute[0].length) || '/' : target;
  const query = rest.indexOf('?');
  return query === -1 ? rest : rest.slice(0, query);
}

function describeAjvErrors(errors) {
  return errors.map((e) => `${e.instancePath || '(value)'} ${e.message}`).join('; ');
}

export async function loadDescription(file = descriptionFile) {
  const checked = await validate(file);
  if (!checked.valid) throw new Error(`${file} is no valid OpenAPI document:\n${compileErrors(checked)}`);
  return new Description(await dereference(file));
}

export class Description {
  constructor(document) {
    this.document = document;
    // Strict, so that a keyword misspelt in the document's schemas fails here instead of being ignored.
    this.ajv = new Ajv2020({ strict: true, allowUnionTypes: true, allErrors: true });
    this.validators = new WeakMap();
    const templated = Object.keys(document.paths).filter((path) => path.includes('{'));
    if (templated.length !== 1) throw new Error(`expected one catch-all path template, found: ${templated.join(', ')}`);
    // The catch-all stands for every target the document does not name, across segments.
    this.otherTargets = templated[0];
  }

  validator(schema) {
    let compiled = this.validators.get(schema);
    if (!compiled) {
      compiled = this.ajv.compile(schema);
      this.validators.set(schema, compiled);
    }
    return compiled;
  }

  // Problems of a value against a schema, as text; none when it fits.
  schemaProblems(schema, value, what) {
    const fits = this.validator(schema);
    return fits(value) ? [] : [`${what}: ${describeAjvErrors(fits.errors)} (value ${JSON.stringify(value)})`];
  }

  // The documented path and operation that serve this request: the target's path when the document
  // names it, the catch-all otherwise.
  operationFor(method, target) {
    const path = targetPath(target);
    const pathKey = !path.includes('{') && this.document.paths[path] ? path : this.otherTargets;
    const name = method.toLowerCase();
    // Only the eight methods OpenAPI names can be documented; a method token in lower case is another method.
    const operation =
      operationMethods.includes(name) && method === method.toUpperCase()
        ? this.document.paths[pathKey][name]
        : undefined;
    return { pathKey, operation };
  }

  // The server's own refusals, which come before routing (x-server-refusals).
  serverRefusal(status) {
    return this.document['x-server-refusals']?.responses?.[String(status)];
  }

  // Problems of one reply against the document; an empty list when the document allows it.
  // `refusedByServer` marks a request that the server refuses before routing.
  check({ method, target, refusedByServer = false }, reply) {
    let response;
    let where;
    if (refusedByServer) {
      where = `server refusal ${reply.status}`;
      response = this.serverRefusal(reply.status);
      if (!response) return [`status ${reply.status} is not documented among the server's own refusals`];
    } else {
      const { pathKey, operation } = this.operationFor(method, target);
      where = `${method} ${pathKey} ${reply.status}`;
      if (!operation) return [`${method} ${pathKey}: no operation documented`];
      response = operation.responses?.[String(reply.status)];
      if (!response) {
        const documented = Object.keys(operation.responses ?? {}).join(', ');
        return [`${method} ${pathKey}: status ${reply.status} is not documented (documented: ${documented})`];
      }
    }
    return [...this.contentProblems(where, method, response, reply), ...this.headerProblems(where, response, reply)];
  }

  contentProblems(where, method, response, reply) {
    const types = reply.headerValues('content-type');
    const documentedTypes = Object.keys(response.content ?? {});
    if (types.length > 1) return [`${where}: ${types.length} Content-Type fields`];
    if (types.length === 0) {
      const problems = [];
      if (documentedTypes.length)
        problems.push(`${where}: no Content-Type, the document gives ${documentedTypes.join(', ')}`);
      if (reply.body.length) problems.push(`${where}: a body of ${reply.body.length} bytes without a Content-Type`);
      return problems;
    }
    const [type] = types;
    const media = response.content?.[type];
    if (!media) {
      const documented = documentedTypes.length ? documentedTypes.join(', ') : 'none';
      return [`${where}: Content-Type "${type}" is not documented (documented: ${documented})`];
    }
    // HEAD gets the headers of the reply without its body; the empty body must still fit the schema
    // the document gives, so a HEAD operation that lists the body of GET or POST fails too.
    if (method === 'HEAD' && reply.body.length) return [`${where}: a reply to HEAD with a body`];
    return this.bodyProblems(where, type, media.schema, reply.body);
  }

  bodyProblems(where, type, schema, body) {
    if (!schema) return [`${where}: the document gives no schema for ${type}`];
    let text;
    try {
      text = new TextDecoder('utf-8', { fatal: true }).decode(body);
    } catch {
      return [`${where}: the body is not UTF-8`];
    }
    let value = text;
    if (type.split(';')[0].trim() === 'application/json') {
      try {
        value = JSON.parse(text);
      } catch {
        return [`${where}: the body is no JSON text: ${JSON.stringify(text)}`];
      }
    }
    const problems = this.schemaProblems(schema, value, `${where} body`);
    // A text body that holds a JSON text (the untyped replies): its JSON must fit contentSchema too.
    if (schema.contentMediaType === 'application/json' && schema.contentSchema && typeof value === 'string') {
      let inner;
      try {
        inner = JSON.parse(value);
      } catch {
        return [...problems, `${where}: the body is documented as a JSON text but is none: ${JSON.stringify(value)}`];
      }
      problems.push(...this.schemaProblems(schema.contentSchema, inner, `${where} body's JSON`));
    }
    return problems;
  }

  headerProblems(where, response, reply) {
    const problems = [];
    const documented = new Map(
      Object.entries(response.headers ?? {}).map(([name, header]) => [name.toLowerCase(), header]),
    );
    for (const [name, header] of documented) {
      if (name === 'content-type') continue;
      const values = reply.headerValues(name);
      if (values.length === 0 && header.required) problems.push(`${where}: the required header ${name} is missing`);
      for (const value of values)
        problems.push(...this.schemaProblems(header.schema, value, `${where} header ${name}`));
    }
    for (const [name] of reply.headers) {
      const lower = name.toLowerCase();
      if (!framingHeaders.has(lower) && !documented.has(lower))
        problems.push(`${where}: header ${name} is not documented`);
    }
    return problems;
  }

  // Every response, with where it is documented: the operations' and the server's own refusals.
  *responses() {
    for (const [pathKey, item] of Object.entries(this.document.paths)) {
      for (const method of operationMethods) {
        for (const [status, response] of Object.entries(item[method]?.responses ?? {})) {
          yield [`${method.toUpperCase()} ${pathKey} ${status}`, response];
        }
      }
    }
    for (const [status, response] of Object.entries(this.document['x-server-refusals']?.responses ?? {})) {
      yield [`server refusal ${status}`, response];
    }
  }

  // Every HEAD operation against the operations of its path: its replies must be those of another
  // operation there (GET, or the method it is served as) with the same statuses, the same media types
  // and the same header fields, Content-Length aside, and every one of its bodies must be the empty one.
  headProblems() {
    const problems = [];
    const outline = (operation) =>
      Object.entries(operation.responses ?? {}).map(([status, response]) => ({
        status,
        types: Object.keys(response.content ?? {}).sort(),
        headers: Object.keys(response.headers ?? {})
          .map((name) => name.toLowerCase())
          .filter((name) => name !== 'content-length')
          .sort(),
      }));
    for (const [pathKey, item] of Object.entries(this.document.paths)) {
      const head = item.head;
      if (!head) continue;
      const headOutline = JSON.stringify(outline(head));
      const mirrored = operationMethods.filter(
        (method) => method !== 'head' && item[method] && JSON.stringify(outline(item[method])) === headOutline,
      );
      if (mirrored.length === 0)
        problems.push(`HEAD ${pathKey}: no other operation of the path has the same statuses, types and headers`);
      for (const [status, response] of Object.entries(head.responses ?? {})) {
        for (const [type, media] of Object.entries(response.content ?? {})) {
          const where = `HEAD ${pathKey} ${status} ${type}`;
          if (!media.schema) {
            problems.push(`${where}: no schema`);
            continue;
          }
          problems.push(...this.schemaProblems(media.schema, '', `${where} empty body`));
          if (this.validator(media.schema)('OK')) problems.push(`${where}: a body is allowed`);
        }
      }
    }
    return problems;
  }

  // Header examples against their schemas (the linter checks body and parameter examples, not these).
  headerExampleProblems() {
    const problems = [];
    for (const [where, response] of this.responses()) {
      for (const [name, header] of Object.entries(response.headers ?? {})) {
        const examples = [
          ...('example' in header ? [header.example] : []),
          ...Object.values(header.examples ?? {}).map((example) => example.value),
        ];
        if (examples.length === 0) problems.push(`${where} header ${name}: no example`);
        for (const example of examples)
          problems.push(...this.schemaProblems(header.schema, example, `${where} header ${name} example`));
      }
    }
    return problems;
  }
}
