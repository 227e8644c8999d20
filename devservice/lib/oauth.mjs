// The service's authorization server: open dynamic registration of public
// native clients, the authorization-code flow with PKCE and a resource
// indicator, refresh tokens, revocation, and the check of bearer tokens for
// the tool endpoint.

import { generateKeyPairSync, randomBytes } from 'node:crypto';

import { InvalidTokenError } from '@modelcontextprotocol/sdk/server/auth/errors.js';
import Provider, { errors } from 'oidc-provider';

export const SCOPES = ['settings:read', 'settings:write'];

const CODE_TTL = 300;
const LONG_TTL = 14 * 24 * 3600;

// buildProvider makes the authorization server for an origin such as
// "http://127.0.0.1:8080". The origin must be a plain string without a
// trailing slash: it becomes the issuer, which the client compares byte for
// byte with the "iss" of the authorization reply.
//
// options.tokenTtl: access-token lifetime in seconds.
// options.autoApprove: when set, sign-in and consent complete on their own
// as the account of that name, instead of the development login pages.
export function buildProvider(origin, { tokenTtl, autoApprove }) {
  const resource = `${origin}/mcp`;
  const signingKey = generateKeyPairSync('ec', { namedCurve: 'P-256' }).privateKey.export({ format: 'jwk' });
  const ttl = (seconds) => () => seconds;

  const provider = new Provider(origin, {
    clients: [],
    jwks: { keys: [{ ...signingKey, kid: 'dev-es256', alg: 'ES256', use: 'sig' }] },
    cookies: { keys: [randomBytes(32).toString('base64url')] },
    routes: {
      authorization: '/oauth/authorize',
      token: '/oauth/token',
      registration: '/oauth/register',
      revocation: '/oauth/revoke',
      jwks: '/oauth/jwks',
      userinfo: '/oauth/userinfo',
      end_session: '/oauth/logout',
    },
    clientDefaults: {
      application_type: 'native',
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
      id_token_signed_response_alg: 'ES256',
    },
    features: {
      devInteractions: { enabled: !autoApprove },
      registration: { enabled: true, initialAccessToken: false },
      revocation: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => resource,
        useGrantedResource: () => true,
        getResourceServerInfo: (ctx, indicator) => {
          if (indicator !== resource) throw new errors.InvalidTarget(`unknown resource ${indicator}`);
          return {
            scope: SCOPES.join(' '),
            audience: resource,
            accessTokenTTL: tokenTtl,
            accessTokenFormat: 'opaque',
          };
        },
      },
    },
    ...(autoApprove ? { interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` } } : {}),
    pkce: { required: () => true },
    // A refresh token for every client that registered the grant, without
    // the "offline_access" scope, and tokens that outlive the browser session.
    issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
    expiresWithSession: async () => false,
    ttl: {
      AccessToken: ttl(tokenTtl),
      AuthorizationCode: ttl(CODE_TTL),
      ClientCredentials: ttl(tokenTtl),
      IdToken: ttl(tokenTtl),
      RefreshToken: ttl(LONG_TTL),
      Interaction: ttl(3600),
      Session: ttl(LONG_TTL),
      Grant: ttl(LONG_TTL),
    },
    findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id }) }),
  });

  // The revocation endpoint answers 200 with an empty body; clients of this
  // service read every OAuth reply as a JSON object, so give it "{}".
  provider.use(async (ctx, next) => {
    await next();
    if (ctx.method === 'POST' && ctx.path === '/oauth/revoke' && ctx.status === 200 && !ctx.body) {
      ctx.body = {};
    }
  });

  return provider;
}

// autoInteraction finishes a pending sign-in or consent prompt without a
// page: login as accountId, then grant every scope and resource asked for.
// Mounted on GET /interaction/:uid when auto-approval is on.
export function autoInteraction(provider, accountId) {
  return async (req, res, next) => {
    try {
      const { prompt, params, session, grantId } = await provider.interactionDetails(req, res);
      if (prompt.name === 'login') {
        await provider.interactionFinished(req, res, { login: { accountId } }, { mergeWithLastSubmission: false });
        return;
      }
      const grant = grantId
        ? await provider.Grant.find(grantId)
        : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
      const { details } = prompt;
      if (details.missingOIDCScope) grant.addOIDCScope(details.missingOIDCScope.join(' '));
      if (details.missingOIDCClaims) grant.addOIDCClaims(details.missingOIDCClaims);
      for (const [indicator, scopes] of Object.entries(details.missingResourceScopes || {})) {
        grant.addResourceScope(indicator, scopes.join(' '));
      }
      await provider.interactionFinished(req, res, { consent: { grantId: await grant.save() } }, { mergeWithLastSubmission: true });
    } catch (err) {
      next(err);
    }
  };
}

// tokenVerifier checks a bearer token for the tool endpoint: one of the
// static API keys, or an unexpired, unrevoked access token issued for the
// endpoint's resource. Returns the SDK's auth-info shape.
export function tokenVerifier(provider, resource, apiKeys) {
  const keys = new Set(apiKeys.filter((k) => k !== ''));
  return {
    async verifyAccessToken(token) {
      if (keys.has(token)) {
        return {
          token,
          clientId: 'api-key',
          scopes: [...SCOPES],
          expiresAt: Math.floor(Date.now() / 1000) + LONG_TTL,
          resource: new URL(resource),
        };
      }
      const found = await provider.AccessToken.find(token);
      if (!found || found.isExpired) throw new InvalidTokenError('invalid or expired token');
      const audience = Array.isArray(found.aud) ? found.aud : [found.aud];
      if (!audience.includes(resource)) throw new InvalidTokenError('token was not issued for this resource');
      return {
        token,
        clientId: found.clientId,
        scopes: (found.scope || '').split(' ').filter(Boolean),
        expiresAt: found.exp,
        resource: new URL(resource),
        extra: { accountId: found.accountId },
      };
    },
  };
}
