// The configuration's feature flags as the page holds them.
import type { AppConfigOutput, FeatureFlagsOutput } from '../../generated/records';

/** The flags the page holds before (or without) a configuration: all off but the traffic quota. */
const NO_FLAGS: FeatureFlagsOutput = {
  diagnosticsUploadEnabled: false, keepConnectedEnabled: false, autoSelectEnabled: false, speedTestEnabled: false, routingEnabled: false,
  referralEnabled: false, rewardedAdsEnabled: false, stripeDirectAppCheckoutEnabled: false, cryptoPaymentEnabled: false, lifetimePlanEnabled: false,
  stripeGuestCheckoutEnabled: false, stripeCustomerPortalEnabled: false, freeSharedNodesEnabled: false, regionalSharedNodeQualityEnabled: false,
  connectionOwnershipEnabled: false, freeTrafficQuotaEnabled: true, growthCampaignsEnabled: false, inAppGrowthEnabled: false,
  welcomeGiftEnabled: false, dedicatedNodesEnabled: false, present: false,
};

/** The configuration's feature flags over the defaults; only boolean members of known flags count. */
export function featureFlags(config: Pick<AppConfigOutput, 'flags'> | undefined): FeatureFlagsOutput {
  const src: unknown = config?.flags;
  const out: FeatureFlagsOutput = { ...NO_FLAGS };
  if (src && typeof src === 'object') {
    for (const [k, v] of Object.entries(src)) if (typeof v === 'boolean' && k in out) out[k as keyof FeatureFlagsOutput] = v;
    out.present = true;
  }
  return out;
}
