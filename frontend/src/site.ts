// The site base address. The core does not hand it to the page yet; until it
// does, this is the one place that names it.
export const SITE_BASE_URL = 'https://kestrelon.brisvan.host';

export const site_links = {
  home: () => `${SITE_BASE_URL}/`,
  terms: () => `${SITE_BASE_URL}/terms`,
  privacy: () => `${SITE_BASE_URL}/privacy`,
};
