// An OAuth 2.0 authorization server on loopback for the tests of the OAuth client.
//
//   node server.js --env FILE [--log FILE]
//
// Listens on 127.0.0.1 on a free port, writes its settings to FILE (KEY=VALUE lines, written
// whole: a temporary file renamed into place) and prints "READY <port>". It runs until SIGTERM.
//
// Clients (all for the one account avisos@escritorio.test, whose sign-in is a plain form):
//   lembrix-device        public, device code + refresh token
//   lembrix-device-slow   the same; its first poll is always answered slow_down, and its
//                         device codes expire after 30 s
//   lembrix-device-short  the same; its device codes expire after 3 s
//   lembrix-browser       public native client, authorization code with PKCE, any loopback port
//   lembrix-app           confidential (client_secret_post), client credentials; also the
//                         client the tests introspect tokens with
// Refresh tokens rotate; a spent one used again revokes its grant. Access tokens live
// LEMBRIX_OAUTH_ACCESS_TTL seconds (120 by default); the device flow asks for polls every
// LEMBRIX_OAUTH_DEVICE_INTERVAL seconds (1 by default) and answers slow_down to a poll that
// comes sooner.
//
// Test routes beside the provider's own:
//   GET  /test/html                 200 with an HTML page (a captive portal, a proxy's page)
//   ANY  /test/bad-gateway          502 with an HTML page (a proxy whose server is down)
//   POST /test/json-without-token   200 with a JSON object that carries no access token
//   GET  /test/slow-downs?client_id=ID   {"count": N}: how many slow_down answers ID was given

import { generateKeyPairSync, randomBytes } from 'node:crypto';
import { renameSync, writeFileSync, createWriteStream } from 'node:fs';
import http from 'node:http';
import querystring from 'node:querystring';

import Provider from 'oidc-provider';

const ACCOUNT = 'avisos@escritorio.test';
const APP_SECRET = 'lembrix-app-secret-for-tests';
const accessTtl = Number(process.env.LEMBRIX_OAUTH_ACCESS_TTL || 120);
const pollInterval = Number(process.env.LEMBRIX_OAUTH_DEVICE_INTERVAL || 1);
const DEVICE_GRANT = 'urn:ietf:params:oauth:grant-type:device_code';

function argument(name) {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : undefined;
}

const envFile = argument('--env');
if (!envFile) {
  console.error('usage: node server.js --env FILE [--log FILE]');
  process.exit(2);
}
const logFile = argument('--log');
const log = logFile ? createWriteStream(logFile, { flags: 'a' }) : process.stderr;
function note(text) {
  log.write(`${new Date().toISOString()} ${text}\n`);
}

const escapeHtml = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function page(title, body) {
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>${escapeHtml(title)}</title></head>`
    + `<body><h1>${escapeHtml(title)}</h1>${body}</body></html>`;
}

const deviceClient = (clientId) => ({
  client_id: clientId,
  token_endpoint_auth_method: 'none',
  grant_types: [DEVICE_GRANT, 'refresh_token'],
  response_types: [],
  redirect_uris: [],
});

const clients = [
  deviceClient('lembrix-device'),
  deviceClient('lembrix-device-slow'),
  deviceClient('lembrix-device-short'),
  {
    client_id: 'lembrix-browser',
    application_type: 'native',
    token_endpoint_auth_method: 'none',
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    // Native clients may use any port on a loopback redirect.
    redirect_uris: ['http://127.0.0.1/', 'http://127.0.0.1/callback'],
  },
  {
    client_id: 'lembrix-app',
    client_secret: APP_SECRET,
    token_endpoint_auth_method: 'client_secret_post',
    grant_types: ['client_credentials'],
    response_types: [],
    redirect_uris: [],
    scope: 'smtp.send',
  },
];

const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });

const deviceCodeLifetime = (clientId) => {
  if (clientId === 'lembrix-device-short') return 3;
  // Long enough for a client that honours slow_down, short enough to end one that does not.
  if (clientId === 'lembrix-device-slow') return 30;
  return 600;
};

const configuration = {
  clients,
  jwks: { keys: [{ ...privateKey.export({ format: 'jwk' }), use: 'sig', alg: 'RS256' }] },
  cookies: { keys: [randomBytes(32).toString('hex')] },
  scopes: ['openid', 'offline_access', 'email', 'smtp.send'],
  claims: { openid: ['sub'], email: ['email', 'email_verified'] },
  // The account's e-mail address goes into the id_token, as the big providers do.
  conformIdTokenClaims: false,
  async findAccount(ctx, id) {
    return {
      accountId: id,
      async claims() {
        return { sub: id, email: id, email_verified: true };
      },
    };
  },
  features: {
    devInteractions: { enabled: false },
    clientCredentials: { enabled: true },
    introspection: { enabled: true },
    revocation: { enabled: true },
    deviceFlow: {
      enabled: true,
      userCodeInputSource(ctx, form, out, err) {
        const problem = err ? `<p class="error">${escapeHtml(err.message || err.name)}</p>` : '';
        ctx.body = page('Código do dispositivo', `${problem}${form.replace('</form>',
          '<button type="submit">Continuar</button></form>')}`);
      },
      userCodeConfirmSource(ctx, form, client, deviceInfo, userCode) {
        ctx.body = page('Confirmar o dispositivo', `<p>Código ${escapeHtml(userCode)}</p>${
          form.replace('</form>', '<button type="submit">Continuar</button></form>')}`);
      },
      successSource(ctx) {
        ctx.body = page('Dispositivo autorizado', '<p class="done">Pode fechar esta página.</p>');
      },
    },
  },
  // Every grant of a client allowed to refresh gets a refresh token, and it outlives the session.
  async issueRefreshToken(ctx, client) {
    return client.grantTypeAllowed('refresh_token');
  },
  async expiresWithSession() {
    return false;
  },
  rotateRefreshToken: true,
  pkce: { required: () => true },
  ttl: {
    AccessToken: accessTtl,
    ClientCredentials: accessTtl,
    AuthorizationCode: 120,
    DeviceCode: (ctx, token, client) => deviceCodeLifetime(client.clientId),
    Grant: 86400,
    IdToken: 3600,
    Interaction: 600,
    RefreshToken: 86400,
    Session: 86400,
  },
  interactions: {
    url(ctx, interaction) {
      return `/interaction/${interaction.uid}`;
    },
  },
  async renderError(ctx, out) {
    ctx.type = 'html';
    ctx.body = page('Erro', `<pre class="error">${escapeHtml(JSON.stringify(out))}</pre>`);
  },
};

const server = http.createServer();
await new Promise((resolve) => { server.listen(0, '127.0.0.1', resolve); });
const { port } = server.address();
const issuer = `http://127.0.0.1:${port}`;
const provider = new Provider(issuer, configuration);

provider.on('server_error', (ctx, err) => note(`server_error ${err.stack}`));
provider.on('grant.error', (ctx, err) => note(`grant.error ${err.name}: ${err.message}`));

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// Device polls: per device code, when it was last polled and at what interval it may be.
const polls = new Map();
const slowDowns = new Map();

function answerSlowDown(ctx, clientId) {
  slowDowns.set(clientId, (slowDowns.get(clientId) || 0) + 1);
  ctx.status = 400;
  ctx.type = 'json';
  ctx.set('Cache-Control', 'no-store');
  ctx.body = { error: 'slow_down', error_description: 'polling too fast' };
}

provider.use(async (ctx, next) => {
  note(`${ctx.method} ${ctx.path}`);
  if (ctx.path === '/test/html') {
    ctx.type = 'html';
    ctx.body = page('Acesso à internet', '<p>Entre na rede para continuar.</p>');
    return;
  }
  if (ctx.path === '/test/bad-gateway') {
    ctx.status = 502;
    ctx.type = 'html';
    ctx.body = page('Bad Gateway', '<p>O servidor não respondeu ao proxy.</p>');
    return;
  }
  if (ctx.path === '/test/json-without-token') {
    ctx.type = 'json';
    ctx.body = { status: 'ok' };
    return;
  }
  if (ctx.path === '/test/slow-downs') {
    ctx.type = 'json';
    ctx.body = { count: slowDowns.get(ctx.query.client_id) || 0 };
    return;
  }

  if (ctx.method === 'POST' && ctx.path === '/token' && ctx.is('application/x-www-form-urlencoded')) {
    // Read here so that the poll rules can look at it; the provider takes the text as it is.
    const text = await readBody(ctx.req);
    ctx.request.body = text;
    const form = querystring.parse(text);
    if (form.grant_type === DEVICE_GRANT && typeof form.device_code === 'string') {
      const now = Date.now();
      const poll = polls.get(form.device_code) || { last: 0, interval: pollInterval * 1000, forced: false };
      const early = poll.last !== 0 && now - poll.last < poll.interval - 250;
      poll.last = now;
      polls.set(form.device_code, poll);
      if (early || (form.client_id === 'lembrix-device-slow' && !poll.forced)) {
        poll.forced = true;
        poll.interval += 5000;
        answerSlowDown(ctx, form.client_id);
        return;
      }
    }
  }

  await next();

  if (ctx.method === 'POST' && ctx.path === '/device/auth' && ctx.status === 200 && ctx.body) {
    ctx.body = { ...ctx.body, interval: pollInterval };
  }
});

// The sign-in and consent: one form that names the account and allows or denies.
provider.use(async (ctx, next) => {
  const match = /^\/interaction\/([^/]+)$/.exec(ctx.path);
  if (!match) {
    await next();
    return;
  }
  const details = await provider.interactionDetails(ctx.req, ctx.res);
  if (details.uid !== match[1]) {
    ctx.throw(400, 'interaction mismatch');
  }
  if (ctx.method === 'GET') {
    ctx.type = 'html';
    ctx.body = page('Entrar', `<form method="post" action="/interaction/${escapeHtml(details.uid)}">`
      + `<p>Cliente ${escapeHtml(details.params.client_id)}, escopo ${escapeHtml(details.params.scope || '')}</p>`
      + `<input type="text" name="login" value="${ACCOUNT}">`
      + '<button type="submit" name="decision" value="allow">Permitir</button>'
      + '<button type="submit" name="decision" value="deny">Recusar</button></form>');
    return;
  }
  if (ctx.method !== 'POST') {
    ctx.throw(405);
  }
  const form = querystring.parse(await readBody(ctx.req));
  let result;
  if (form.decision !== 'allow' || form.login !== ACCOUNT) {
    result = { error: 'access_denied', error_description: 'the user denied the request' };
  } else {
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: ACCOUNT, clientId: details.params.client_id });
    if (details.params.scope) {
      grant.addOIDCScope(details.params.scope);
    }
    result = { login: { accountId: ACCOUNT }, consent: { grantId: await grant.save() } };
  }
  await provider.interactionFinished(ctx.req, ctx.res, result, { mergeWithLastSubmission: false });
  ctx.respond = false;
});

server.on('request', provider.callback());

const settings = {
  LEMBRIX_OAUTH_ISSUER: issuer,
  LEMBRIX_OAUTH_PORT: port,
  LEMBRIX_OAUTH_PID: process.pid,
  LEMBRIX_OAUTH_TOKEN_URL: `${issuer}/token`,
  LEMBRIX_OAUTH_DEVICE_URL: `${issuer}/device/auth`,
  LEMBRIX_OAUTH_AUTHORIZE_URL: `${issuer}/auth`,
  LEMBRIX_OAUTH_REVOKE_URL: `${issuer}/token/revocation`,
  LEMBRIX_OAUTH_INTROSPECT_URL: `${issuer}/token/introspection`,
  LEMBRIX_OAUTH_ACCOUNT: ACCOUNT,
  LEMBRIX_OAUTH_DEVICE_CLIENT: 'lembrix-device',
  LEMBRIX_OAUTH_DEVICE_SLOW_CLIENT: 'lembrix-device-slow',
  LEMBRIX_OAUTH_DEVICE_SHORT_CLIENT: 'lembrix-device-short',
  LEMBRIX_OAUTH_BROWSER_CLIENT: 'lembrix-browser',
  LEMBRIX_OAUTH_APP_CLIENT: 'lembrix-app',
  LEMBRIX_OAUTH_APP_SECRET: APP_SECRET,
  // What a token-checking mail server (services/smtp_oauth.sh) reads: the introspection
  // endpoint and the confidential client it asks as.
  LEMBRIX_OAUTH_INTROSPECTION_URL: `${issuer}/token/introspection`,
  LEMBRIX_OAUTH_CLIENT_ID: 'lembrix-app',
  LEMBRIX_OAUTH_CLIENT_SECRET: APP_SECRET,
};
const temporary = `${envFile}.${process.pid}.tmp`;
writeFileSync(temporary, Object.entries(settings).map(([k, v]) => `${k}=${v}\n`).join(''), { mode: 0o600 });
renameSync(temporary, envFile);
note(`listening on ${issuer}`);
console.log(`READY ${port}`);

const stop = () => {
  server.close();
  server.closeAllConnections();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
