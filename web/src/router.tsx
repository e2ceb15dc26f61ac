// The page's two routes under the root layout; each screen is a module of its own,
// loaded the first time its route is shown. Route changes run as view transitions.

import { createRootRoute, createRoute, createRouter, lazyRouteComponent } from "@tanstack/react-router";
import { RootLayout } from "./layout/RootLayout";
import { RouteFailure } from "./layout/ScreenFailure";

const rootRoute = createRootRoute({ component: RootLayout });

export const IndexRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/",
  component: lazyRouteComponent(() => import("./screens/dashboard/DashboardScreen"), "component"),
});

export const SettingsRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/settings",
  component: lazyRouteComponent(() => import("./screens/settings/SettingsScreen"), "component"),
});

export const router = createRouter({
  routeTree: rootRoute.addChildren([IndexRoute, SettingsRoute]),
  defaultViewTransition: true,
  defaultErrorComponent: RouteFailure,
});

declare module "@tanstack/react-router" {
  interface Register {
    router: typeof router;
  }
}
